#ifndef SYSTEMTRAY_H
#define SYSTEMTRAY_H

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

class QAction;
class QIcon;
class QMenu;

// The server's notification-area icon: a green or red dot for the service state and a
// menu to start, stop, restore the window and quit.
class SystemTray : public QObject
{
    Q_OBJECT

public:
    explicit SystemTray(QObject* parent = nullptr);
    ~SystemTray() override;

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QMenu* menu() const { return m_menu; }

signals:
    void startChanged(bool state);
    void restoreChanged();
    void quitChanged();

public slots:
    void setIconState(bool state);

private slots:
    void appQuit();
    void trayClicked(QSystemTrayIcon::ActivationReason reason);

private:
    void createObjects();
    void createActions();
    void createTrayIcon();
    void setTrayIcon(const QIcon& icon);

    QAction* m_startAction = nullptr;
    QAction* m_stopAction = nullptr;
    QAction* m_restoreAction = nullptr;
    QAction* m_quitAction = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    QTimer m_quitTimer;
};

#endif // SYSTEMTRAY_H
