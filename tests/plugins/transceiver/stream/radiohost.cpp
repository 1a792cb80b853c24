/*
 * Test helpers for the radio host, a separate network namespace whose path is in VALKOR_RADIO_NS.
 * deviceSocket makes a UDP socket inside that namespace, and hands it back to run in the test's
 * own namespace. StreamSimulator runs the Python stream simulator in the namespace through
 * nsenter, and drives it with one JSON object per line on stdin and stdout. Its start must succeed
 * before command is used, and its destructor asks the process to quit before killing it.
 */
#include "radiohost.h"

#include <QDir>
#include <QJsonDocument>
#include <QProcessEnvironment>

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RadioHost {
bool available()
{
    // The variable is set only when the test runs inside the radio host setup. Tests that need the
    // LAN skip themselves when it is empty.
    return !qEnvironmentVariableIsEmpty("VALKOR_RADIO_NS");
}

// Binding port 0 lets the system pick a free port. The probe is destroyed on return, so the port
// is free again for the stream and the device socket to bind.
quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::Any), 0);
    return probe.localPort();
}

std::unique_ptr<QUdpSocket> deviceSocket(const char* address, quint16 port)
{
    // A thread of our own enters the radio host's namespace to make the socket; the
    // socket stays there while the rest of the test runs here.
    int fd = -1;
    // setns changes the namespace of the calling thread only. A short-lived thread therefore
    // enters the radio host, and the test thread stays where it was.
    std::thread maker([&] {
        const int ns = ::open(qgetenv("VALKOR_RADIO_NS").constData(), O_RDONLY | O_CLOEXEC);
        // If the namespace cannot be entered, fd stays −1 and the caller gets nullptr.
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            return;
        ::close(ns);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for a backlog of answers sent in one burst (a real-time stream thread
        // answers a whole queue before this test reads any); the system caps it.
        const int room = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port and address go in network byte order, which htons and inet_pton produce.
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            fd = -1;
        }
    });
    // fd is written by the maker thread, and it is read only after the join.
    maker.join();
    if (fd < 0)
        return nullptr;
    auto socket = std::make_unique<QUdpSocket>();
    // Qt takes over the descriptor. The socket stays in the namespace it was created in, even
    // though it is used from this thread.
    socket->setSocketDescriptor(fd, QAbstractSocket::BoundState);
    return socket;
}
} // namespace RadioHost

StreamSimulator::~StreamSimulator()
{
    // A running simulator is asked to quit, given three seconds, and then killed. The extra wait
    // afterwards reaps the killed process.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.write("{\"cmd\": \"quit\"}\n");
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(1000);
        }
    }
}

bool StreamSimulator::start(const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The simulator's package is found through PYTHONPATH. Turning off bytecode keeps the source
    // folder free of cache files.
    env.insert("PYTHONPATH", QStringLiteral(VALKOR_SIM_DIR));
    env.insert("PYTHONDONTWRITEBYTECODE", "1");
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    QStringList args{"--net=" + qEnvironmentVariable("VALKOR_RADIO_NS"), "/usr/bin/python3", "-m",
                     "valkorsim.trxstream"};
    // nsenter runs python3 in the radio host's network namespace, and the caller's arguments are
    // added after the module name.
    m_process.start("nsenter", args + arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    // An empty command sends nothing and only reads. The simulator's first line must carry ready,
    // and it has up to 30 s to do so.
    const QJsonObject ready = command({}, 30000);
    return ready.value("ready").toBool();
}

QJsonObject StreamSimulator::command(const QJsonObject& command, int timeoutMs)
{
    // Each command is written as compact JSON on a single line, ending in a newline.
    if (!command.isEmpty())
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
    // Waits for a complete line, not just any bytes. On a timeout, the simulator's stderr is
    // logged and an empty object is returned.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(timeoutMs)) {
            qWarning() << "simulator silent:" << m_process.readAllStandardError();
            return {};
        }
    }
    return QJsonDocument::fromJson(m_process.readLine()).object();
}
