#ifndef RADIOHOST_H
#define RADIOHOST_H

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QUdpSocket>

#include <memory>

// The radio host of the private test LAN that trxlan.sh builds: the driver runs here at
// 10.77.0.1, simulated devices at 10.77.0.2 (and 10.77.0.3) in the child namespace.
namespace RadioHost {
constexpr const char* DriverAddress = "10.77.0.1";
constexpr const char* DeviceAddress = "10.77.0.2";
constexpr const char* OtherAddress = "10.77.0.3";
// Both ends of the link (trxlan.sh names them).
constexpr const char* DriverInterface = "vks";
constexpr const char* DeviceInterface = "vkr";

// True inside trxlan.sh.
bool available();
// A UDP port that is free on this side (the driver binds the same number).
quint16 freePort();
// A UDP socket bound in the radio host's namespace.
std::unique_ptr<QUdpSocket> deviceSocket(const char* address, quint16 port);
} // namespace RadioHost

// The stream simulator (valkorsim.trxstream) running in the radio host, driven by
// JSON lines.
class StreamSimulator
{
public:
    StreamSimulator() = default;
    ~StreamSimulator();
    bool start(const QStringList& arguments);
    QJsonObject command(const QJsonObject& command, int timeoutMs = 5000);
    QJsonObject stats() { return command({{"cmd", "stats"}}); }

private:
    QProcess m_process;
};

#endif // RADIOHOST_H
