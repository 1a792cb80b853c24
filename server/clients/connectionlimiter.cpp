/*
 * Admits or refuses each accepted socket against a total and a per-address bound, all under one
 * mutex. accept counts a descriptor and parks it in m_unclaimed, keyed by descriptor. claim moves
 * it to m_claimed under a fresh id, which release later returns; drop returns a place that was
 * never claimed. Addresses are compared as text, with IPv4-mapped peers folded to plain IPv4.
 * Refusals are logged at most once a second, together with the number skipped since the last
 * report.
 */
#include "connectionlimiter.h"

#include <QDebug>
#include <algorithm>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString peerOf(qintptr socketDescriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(static_cast<int>(socketDescriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QString();
    QHostAddress address(reinterpret_cast<const sockaddr*>(&storage));
    // An IPv4 peer on a dual-stack socket counts as the same host as over IPv4.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        address = QHostAddress(v4);
    return address.toString();
}

} // namespace

ConnectionLimiter& ConnectionLimiter::instance()
{
    static ConnectionLimiter limiter;
    return limiter;
}

ConnectionLimiter::ConnectionLimiter() : m_total(defaultTotal()), m_perAddress(defaultPerAddress(m_total)) {}

int ConnectionLimiter::defaultTotal()
{
    rlimit limit{};
    // 1024 is used when the limit cannot be read or is unlimited, and the result is capped at 2^20
    // descriptors.
    rlim_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        soft = limit.rlim_cur;
    const qint64 descriptors = static_cast<qint64>(std::min<rlim_t>(soft, 1 << 20));
    // Each started client also holds its thread's event descriptor; devices, plug-ins
    // and the log need their own.
    const qint64 headroom = 64 + descriptors / 4;
    // With a soft limit of 1024, headroom is 64 + 256 = 320 and the total is 704; the floor of 16
    // matters only for a very small soft limit.
    return static_cast<int>(std::max<qint64>(16, descriptors - headroom));
}

int ConnectionLimiter::defaultPerAddress(int total)
{
    // For a total of 704 this gives 176; the floor of 8 holds once the total is under 32.
    return std::max(8, total / 4);
}

bool ConnectionLimiter::accept(qintptr socketDescriptor)
{
    const QString address = peerOf(socketDescriptor);
    QMutexLocker lock(&m_lock);
    // m_count can exceed m_total after setLimits lowers the bound; new connections are then
    // refused until enough are released, and none already counted is closed.
    const bool full = m_count >= m_total;
    if (full || m_perAddressCount.value(address) >= m_perAddress) {
        // A flood of connections gets one line a second.
        if (!m_logClock.isValid() || m_logClock.elapsed() >= 1000) {
            qWarning() << Q_FUNC_INFO << __LINE__ << "Connection closed:"
                       << (full ? "connections in total at their limit" : "connections of this address at their limit")
                       << address << m_count << "of" << m_total << "per address" << m_perAddress
                       << "not logged since the last report:" << m_unlogged;
            m_logClock.start();
            m_unlogged = 0;
        } else {
            ++m_unlogged;
        }
        // The mutex is released before close, so the system call runs outside the lock; false
        // tells the caller the descriptor is already closed and must not be used.
        lock.unlock();
        ::close(static_cast<int>(socketDescriptor));
        return false;
    }
    ++m_count;
    ++m_perAddressCount[address];
    // A descriptor number is reused only after its close, which comes after the claim.
    m_unclaimed.insert(socketDescriptor, Place{m_nextId++, address});
    // Ids start at 1, so 0 never names a place.
    return true;
}

quint64 ConnectionLimiter::claim(qintptr socketDescriptor)
{
    QMutexLocker lock(&m_lock);
    const auto it = m_unclaimed.find(socketDescriptor);
    // 0 means the descriptor was never admitted here, or was already claimed or dropped; release
    // ignores it.
    if (it == m_unclaimed.end())
        return 0;
    const Place place = it.value();
    m_unclaimed.erase(it);
    m_claimed.insert(place.id, place.address);
    return place.id;
}

void ConnectionLimiter::release(quint64 place)
{
    if (place == 0)
        return;
    QMutexLocker lock(&m_lock);
    const auto it = m_claimed.find(place);
    // An unknown id, such as one released twice, changes nothing, so a place is never given back
    // twice.
    if (it == m_claimed.end())
        return;
    releaseLocked(it.value());
    m_claimed.erase(it);
}

void ConnectionLimiter::drop(qintptr socketDescriptor)
{
    QMutexLocker lock(&m_lock);
    const auto it = m_unclaimed.find(socketDescriptor);
    if (it == m_unclaimed.end())
        return;
    releaseLocked(it.value().address);
    m_unclaimed.erase(it);
}

void ConnectionLimiter::releaseLocked(const QString& address)
{
    // Clamped at zero; an address whose count reaches zero is erased, so the hash holds only
    // addresses with live connections.
    m_count = std::max(0, m_count - 1);
    auto it = m_perAddressCount.find(address);
    if (it != m_perAddressCount.end() && --it.value() <= 0)
        m_perAddressCount.erase(it);
}

void ConnectionLimiter::setLimits(int total, int perAddress)
{
    QMutexLocker lock(&m_lock);
    // Bounds below 1 are raised to 1; connections already counted stay.
    m_total = std::max(1, total);
    m_perAddress = std::max(1, perAddress);
}

int ConnectionLimiter::totalLimit() const
{
    QMutexLocker lock(&m_lock);
    return m_total;
}

int ConnectionLimiter::perAddressLimit() const
{
    QMutexLocker lock(&m_lock);
    return m_perAddress;
}

int ConnectionLimiter::count() const
{
    QMutexLocker lock(&m_lock);
    return m_count;
}

int ConnectionLimiter::count(const QHostAddress& address) const
{
    QMutexLocker lock(&m_lock);
    // Looks up the address's text form; an address never seen gives 0.
    return m_perAddressCount.value(address.toString());
}
