#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (a service manager's stop, Ctrl+C, a logout) into
// the orderly shutdown that the window's Quit runs: transmitters off, devices stopped
// and closed, settings written. The first such signal asks for it once; a second one
// while it runs ends the process at once.
//
// The signal handler only writes one byte into a pipe; the notifier reads it in the
// main thread. One watcher per process.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    void quitRequested(int signal);

private:
    void onReadable();

    QSocketNotifier* m_notifier = nullptr;
};

#endif // SIGNALWATCHER_H
