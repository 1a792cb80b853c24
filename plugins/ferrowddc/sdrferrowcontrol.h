#ifndef SDRFERROWCONTROL_H
#define SDRFERROWCONTROL_H

#include <QList>
#include <QObject>

class SdrDeviceInfoAbstract;
class SdrDriverAbstract;

// The device factory's worker: runs the search, turns each receiver found into a
// device record and makes a driver per request.
class SdrFerrowControl : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 searchPort = 50001;

    explicit SdrFerrowControl(QObject* parent = nullptr);
    ~SdrFerrowControl() override;

    void searchAll();
    QList<SdrDeviceInfoAbstract*> deviceList();
    SdrDriverAbstract* createDriver(SdrDeviceInfoAbstract* info);

signals:
    void searchChanged();

private:
    QList<SdrDeviceInfoAbstract*> m_records;
    QList<SdrDriverAbstract*> m_drivers;
};

#endif // SDRFERROWCONTROL_H
