#ifndef DSPCONTROL_H
#define DSPCONTROL_H

#include <QList>

#include "dspabstract.h"

class SondrelAbstract;

// The plug-in's factory: a new engine for every device the server adds, a new
// channel for every client connection. Engines are Qt children of the factory; one
// that the server deletes with its device binding leaves the list at once.
class DspControl : public DspAbstract
{
    Q_OBJECT
public:
    explicit DspControl(QObject* parent = nullptr);
    ~DspControl() override;

    SondrelAbstract* create() override;
    // Called from client worker threads, several at a time. The channel has no parent:
    // it belongs to the caller.
    DspChannelAbstract* createChannel() override;

    QList<SondrelAbstract*> engines() const { return m_engines; }

private:
    QList<SondrelAbstract*> m_engines;
};

#endif // DSPCONTROL_H
