// Resident memory of idle client connections: N WebSocket connections that complete
// the handshake and never start a device, placed on worker threads as the program
// does, with the real Opus plug-in's codec cores (two per connection) when it is
// found. The DSP channel is a stand-in that holds almost nothing, so the figure is
// what the connection itself costs; the DSP plug-in's channel comes on top.
//
//     bench_idle_memory [connections=500]
#include <QCoreApplication>
#include <QPluginLoader>
#include <QTest>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clientfakes.h"
#include "clientstorage.h"
#include "codecmanager.h"
#include "pluginabstract.h"

namespace {

long residentKiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Bridge : FakeBridge {
    CodecManagerAbstract* codecManager() override { return real ? static_cast<CodecManagerAbstract*>(real) : &codecs; }
    DspManagerAbstract* dspManager() override { return &channels; }
    CodecManager* real = nullptr;
    struct Channels : FakeDspManager {
        DspChannelAbstract* createDspChannel() override { return new FakeChannel(1, 1); }
    } channels;
};

// Plain sockets in a thread of their own: the peers cost the measured process nothing
// but descriptors.
std::vector<int> openConnections(quint16 port, int count, std::atomic<int>& done)
{
    std::vector<int> fds;
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            break;
        }
        if (::write(fd, request, sizeof(request) - 1) < 0) {
            ::close(fd);
            break;
        }
        std::string answer;
        char buffer[512];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0)
            std::fprintf(stderr, "handshake %d refused\n", i);
        fds.push_back(fd);
        ++done;
    }
    return fds;
}

double measure(Bridge& bridge, int count)
{
    ClientStorage storage(bridge);
    DescriptorServer listener;
    listener.onDescriptor = [&storage](qintptr descriptor) { storage.addClient(descriptor); };
    listener.listen(QHostAddress::LocalHost);
    // Let every worker thread come up first: they are made once and kept.
    {
        std::atomic<int> done{0};
        std::vector<int> warm;
        std::thread t([&] { warm = openConnections(listener.serverPort(), 32, done); });
        (void)QTest::qWaitFor([&] { return done.load() == 32; }, 20000);
        t.join();
        for (int fd : warm)
            ::close(fd);
        QTest::qWait(500);
    }
    const long before = residentKiB();
    std::atomic<int> done{0};
    std::vector<int> fds;
    std::thread t([&] { fds = openConnections(listener.serverPort(), count, done); });
    (void)QTest::qWaitFor([&] { return done.load() == count; }, 120000);
    t.join();
    QTest::qWait(500);
    const long after = residentKiB();
    for (int fd : fds)
        ::close(fd);
    QTest::qWait(200);
    return static_cast<double>(after - before) / count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    Bridge bridge;
    bridge.codecs.withCores = false;
    std::printf("idle connection without codec cores: %.1f KiB\n", measure(bridge, count));

    CodecManager codecs;
    QPluginLoader loader(QStringLiteral(VALKOR_BIN_DIR "/libopusplugin.so"));
    auto plugin = qobject_cast<PluginAbstract*>(loader.instance());
    if (!plugin) {
        std::printf("Opus plug-in not found: %s\n", qPrintable(loader.errorString()));
        return 0;
    }
    bridge.real = &codecs;
    plugin->initialize(bridge);
    const double withOpus = measure(bridge, count);
    std::printf("idle connection with two Opus cores: %.1f KiB (%d connections: %.1f MiB)\n", withOpus, count,
        withOpus * count / 1024.0);
    plugin->finalize();
    return 0;
}
