#ifndef UDPPEER_H
#define UDPPEER_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// A plain UDP socket for the receiver's side of the tests, bound with address
// sharing so it can hold the same port number as the driver on loopback.
class UdpPeer
{
public:
    UdpPeer(const QString& address, std::uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool isBound() const { return m_fd >= 0; }
    void sendTo(const QString& address, std::uint16_t port, const QByteArray& data);
    // One datagram within the time-out; false when none came.
    bool receive(QByteArray& data, int timeoutMs, QString* from = nullptr, std::uint16_t* fromPort = nullptr);

    // A UDP port that nothing on this host holds right now.
    static std::uint16_t freePort();

private:
    int m_fd = -1;
};

#endif // UDPPEER_H
