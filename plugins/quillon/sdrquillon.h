#ifndef SDRQUILLON_H
#define SDRQUILLON_H

#include <QList>
#include <QString>

#include "sdrdeviceabstract.h"

// The device factory of the Quillon plug-in: lists the Quillon receivers attached
// over USB (a blocking search) and makes a driver for a record of its model.
class SdrQuillon : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    static const QString m_model;

    explicit SdrQuillon(QObject* parent = nullptr);
    ~SdrQuillon() override;

    void searchAll() override;
    QList<SdrDeviceInfoAbstract*> deviceList() const override;
    bool check(SdrDeviceInfoAbstract* info) override;
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override;

private:
    void clear();

    QList<SdrDeviceInfoAbstract*> m_devices;
};

#endif // SDRQUILLON_H
