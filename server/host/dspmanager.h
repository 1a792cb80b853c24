#ifndef DSPMANAGER_H
#define DSPMANAGER_H

#include <QList>
#include <QMutex>
#include <memory>

#include "dspmanagerabstract.h"

// Registry of the DSP plug-in's factory. It shares ownership of every factory;
// only the first one registered is ever asked.
class DspManager : public DspManagerAbstract
{
    Q_OBJECT
public:
    static DspManager* instance();

    // Tests make registries of their own; the program uses instance().
    explicit DspManager(QObject* parent = nullptr);

    void addDsp(std::shared_ptr<DspAbstract> pDsp) override;
    void removeDsp(std::shared_ptr<DspAbstract> pDsp) override;
    SondrelAbstract* sondrel() override;
    DspChannelAbstract* createDspChannel() override;

private:
    std::shared_ptr<DspAbstract> first() const;

    mutable QMutex m_lock;
    QList<std::shared_ptr<DspAbstract>> m_dsps;
};

#endif // DSPMANAGER_H
