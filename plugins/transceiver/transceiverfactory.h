#ifndef TRANSCEIVERFACTORY_H
#define TRANSCEIVERFACTORY_H

#include <QList>

#include "sdrdeviceabstract.h"

class Searcher;

// The plug-in's device factory: searches the LAN for transceivers of its model, lists
// them to the host as device records and creates a driver for a record of its model.
// A search runs in its own thread; its result arrives in the main thread's event
// loop, inside the host's waiting window.
class TransceiverFactory : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    static const QString m_model;

    explicit TransceiverFactory(QObject* parent = nullptr);
    ~TransceiverFactory() override;

    void searchAll() override;
    QList<SdrDeviceInfoAbstract*> deviceList() const override;
    bool check(SdrDeviceInfoAbstract* info) override;
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override;

    Searcher* searcher() const { return m_searcher; }

private slots:
    void onSearch();

private:
    void clear();

    Searcher* m_searcher;
    QList<SdrDeviceInfoAbstract*> m_devices;
    bool m_searchPending = false;
};

#endif // TRANSCEIVERFACTORY_H
