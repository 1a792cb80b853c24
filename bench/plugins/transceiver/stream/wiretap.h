#ifndef WIRETAP_H
#define WIRETAP_H

#include <QtGlobal>

#include <atomic>
#include <thread>
#include <vector>

// Watches both ends of the test LAN's link and times each stream packet, with the
// kernel's own stamps, from its arrival at the driver's end to its answer's arrival at
// the device's end: the driver's share of the answer latency, without the simulator's
// own delays. The taps cost the sending threads a copy of every packet, so they run
// apart from the CPU figures.
class WireTap
{
public:
    struct Figures {
        quint64 answered = 0;
        double p50Us = 0;
        double p99Us = 0;
        double maxUs = 0;
    };

    ~WireTap();
    // The driver's interface here, the device's in the network namespace at devicePath.
    bool start(const char* driverInterface, const char* deviceInterface, const QByteArray& devicePath, quint16 port);
    Figures stop();

private:
    enum End { DriverEnd, DeviceEnd };
    void run();
    void drain(End end);
    void take(End end, const quint8* ip, size_t size, qint64 stampNs);

    int m_sockets[2] = {-1, -1};
    quint16 m_port = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    // Stamps by end, direction (receive, transmit) and sequence number; 0 when unused.
    std::vector<qint64> m_stamps = std::vector<qint64>(2 * 2 * 65536, 0);
    std::vector<float> m_turnaroundUs;
};

#endif // WIRETAP_H
