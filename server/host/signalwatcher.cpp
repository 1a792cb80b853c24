/*
 * Installs handlers for SIGTERM, SIGINT and SIGHUP that write the signal number as one byte into a
 * non-blocking self-pipe. A QSocketNotifier on the read end wakes the main thread, which emits
 * quitRequested for each byte. A g_pipe that is already open makes a second watcher install
 * nothing. The destructor restores the default handlers before it closes the pipe.
 */
#include "signalwatcher.h"

#include <QDebug>
#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
constexpr int Watched[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe calls here.
void onSignal(int number)
{
    // The count is never reset, so any signal after the first, even one arriving during the
    // shutdown, exits at once.
    if (g_received.fetch_add(1) > 0)
        _exit(128 + number);
    const unsigned char byte = static_cast<unsigned char>(number);
    // The write end is non-blocking, so with a full pipe the byte is dropped rather than the
    // handler blocking.
    const ssize_t written = ::write(g_pipe[1], &byte, 1);
    (void)written;
}

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Signals not watched";
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : Watched)
        sigaction(number, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    if (!m_notifier)
        return;
    // From here on the default action: the shutdown is over.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : Watched)
        sigaction(number, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatcher::onReadable()
{
    unsigned char byte = 0;
    // The loop drains every pending byte and ends when the empty non-blocking pipe makes read
    // fail.
    while (::read(g_pipe[0], &byte, 1) == 1) {
        qWarning() << Q_FUNC_INFO << "Signal" << byte << "received, shutting down";
        emit quitRequested(byte);
    }
}
