#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QTimer>

#include <functional>
#include <vector>

#include "ui_mainwindow.h"

class About;
class QCloseEvent;
class SdrDeviceInfoAbstract;
class SdrDeviceWidget;
class SettingsAbstract;
class SystemTray;

// The operator's window: start/stop on a port, device search, one card per device
// with an editable name, the CPU read-out.
//
// The host answers a start, stop or search with a device search that runs a nested
// event loop, in which further clicks and tray requests arrive. Such requests are
// ignored until the running one returns (the host's search must never be entered
// twice), and a quit is held until every nested run of this window has returned, so
// that the host never tears the window down from under its own call chain.
class MainWindow : public QMainWindow, public Ui::MainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(SettingsAbstract& settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    void setDevicesList(const QList<SdrDeviceInfoAbstract*>& devices);
    void setCloseState(bool state);
    int threadNum() const;
    // Hands the saved names out once, so that whoever listens holds them from the start.
    void announceNames();
    // Runs action now, or, while a host request or the About box is on the call stack,
    // as soon as the last of them has returned.
    void afterNestedRuns(std::function<void()> action);

    About* about() const { return m_about; }
    SystemTray* tray() const { return m_tray; }
    const QList<SdrDeviceWidget*>& cards() const { return m_cards; }

signals:
    void quitChanged();
    QList<SdrDeviceInfoAbstract*> searchChanged();
    bool stateChanged(bool enable, ushort port);
    void devicesNameChanged(QJsonObject names);

public slots:
    void setStart(bool state);

private slots:
    void onRestore();
    void onDeviceName(QString serial, QString name);
    QString getName(QString serial);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Seam for tests: whether a notification area can take the window's place.
    virtual bool isTrayAvailable() const;

private:
    // Marks one nested run of this window (a host request or the About dialog) for its
    // lifetime; the last one to end releases a held quit.
    class NestedRun
    {
    public:
        NestedRun(MainWindow& window, bool hostCall);
        ~NestedRun();
        NestedRun(const NestedRun&) = delete;
        NestedRun& operator=(const NestedRun&) = delete;

    private:
        MainWindow& m_window;
        bool m_hostCall;
    };

    void createObjects();
    void onSearch();
    void onAbout();
    void onQuit();
    void closeDialogs();
    void onCpuTimer();
    void showState(bool state);
    void endNestedRun();
    static QJsonObject validNames(const QJsonObject& stored);

    SettingsAbstract& m_settings;
    bool m_closePermitted = false;
    bool m_started = false;
    About* m_about = nullptr;
    SystemTray* m_tray = nullptr;
    QTimer m_cpuTimer;
    QList<SdrDeviceWidget*> m_cards;
    QJsonObject m_names;

    bool m_hostBusy = false;
    int m_nestedRuns = 0;
    bool m_quitPending = false;
    std::vector<std::function<void()>> m_afterNestedRuns;
    bool m_minimiseWarned = false;
};

#endif // MAINWINDOW_H
