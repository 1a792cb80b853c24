#ifndef TESTGUI_H
#define TESTGUI_H

#include <QJsonObject>
#include <QElapsedTimer>
#include <QTimer>

#include "guiabstract.h"

class BridgeAbstract;

// A scriptable stand-in for the desktop window.
//
// show() searches and starts the service on VALKOR_TEST_PORT (5050 when unset) unless
// VALKOR_TEST_GUI_AUTOSTART is 0. While it lives it reads commands, one per line, that
// a test appends to the file named by VALKOR_TEST_GUI_CONTROL:
//     start [port]        search, then ask the host to start on port (the last one when absent)
//     stop                search, then ask the host to stop
//     restart             stop, then start on the last port
//     search              ask the host for the device list
//     rename SERIAL NAME  rename a device: names saved in "gui_devices", synced, handed to the bridge
//     set GROUP KEY TEXT  store a settings value without sync
//     threadnum N         the value threadNum() answers (VALKOR_TEST_GUI_THREADNUM, 8 by default)
//     image PATH          log the size of an image (e.g. one of the program's resources)
//     log LEVEL "TEXT"    issue a debug/info/warning/critical/fatal message; TEXT is a JSON string
//     probe start|stop    measure how long the main thread goes without running a 2 ms
//                         timer; stop logs "probe max_ms=<longest gap>"
//     quit                ask the host to quit
// Every call and every answer goes to the call log under the tag "gui".
class TestGui : public GuiAbstract
{
    Q_OBJECT
public:
    explicit TestGui(BridgeAbstract& bridge, QObject* parent = nullptr);
    ~TestGui() override;

    void show() override;
    void hide() override;
    void close() override;
    int threadNum() const override;
    uint centralFreq() const override;

private:
    void poll();
    void run(const QString& line);
    void start(int port);
    void stop();
    void search();
    void rename(const QString& serial, const QString& name);
    void issueMessage(const QString& level, const QString& jsonText);
    void probe(const QString& action);

    BridgeAbstract& m_bridge;
    QTimer m_poll;
    QTimer m_probe;
    QElapsedTimer m_probeClock;
    qint64 m_probeLast = 0;
    qint64 m_probeMax = 0;
    qint64 m_offset = 0;
    int m_port;
    int m_threadNum;
};

#endif // TESTGUI_H
