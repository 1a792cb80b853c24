#ifndef TESTDEVICEFAMILY_H
#define TESTDEVICEFAMILY_H

#include <QList>
#include <QString>

#include "sdrdeviceabstract.h"

class TestDeviceInfo;

// The test device family, built as the plug-ins TestDevice and TestDevice2; each reads
// its own environment variables, prefixed VALKOR_TESTDEVICE_ or VALKOR_TESTDEVICE2_:
//     DEVICES      JSON array of records: {"model", "type" (0 receiver, 1 transceiver),
//                  "serial", "address", "port", "rx", "rates": [..], "preamps": [..]};
//                  the model defaults to the plug-in's name
//     DELAY_MS     the search answers after this time through the event loop, as a
//                  network search does; 0 or unset: at once, inside searchAll()
//     FAIL_OPEN    comma-separated serials whose driver fails to open ("*": all)
//     STOP_AFTER_MS  a started driver stops streaming by itself after this time and emits stoped()
//     START_WAIT_MS  start() waits this long in a local event loop first, as a network
//                  device's start waits for answers (for the serials of START_WAIT, "*": all)
//     CLOSE_WAIT_MS  close() blocks this long after logging (a slow device at shutdown)
//     TX_WAIT_MS   setTx() waits this long in a local event loop after logging, as a
//                  transceiver waits for its device's answer ("setTx waited" follows)
//     TONE_HZ      offset of the test tone from the centre (10000 Hz by default)
//     TONE_AMPLITUDE, NOISE_AMPLITUDE  0.5 and 0.01 by default
// Each search deletes the records of the previous one. A driver belongs to its caller.
class TestDeviceFamily : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    TestDeviceFamily(const QString& name, QObject* parent = nullptr);
    ~TestDeviceFamily() override;

    void searchAll() override;
    QList<SdrDeviceInfoAbstract*> deviceList() const override;
    bool check(SdrDeviceInfoAbstract* info) override;
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override;

    // The plug-in's environment variable for key, e.g. VALKOR_TESTDEVICE_DELAY_MS.
    QByteArray envName(const char* key) const;

private:
    void fill();

    QString m_name;
    QList<SdrDeviceInfoAbstract*> m_records;
    int m_search = 0;
};

#endif // TESTDEVICEFAMILY_H
