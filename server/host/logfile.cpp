#include "logfile.h"

#include <QFile>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int openForAppend(const QByteArray& name)
{
    return ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

} // namespace

LogFile::LogFile(const QString& path, int checkIntervalMs)
    : m_path(path)
    , m_name(QFile::encodeName(path))
    , m_checkIntervalNs(qint64(checkIntervalMs) * 1000000)
{
}

LogFile::~LogFile()
{
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void LogFile::clear()
{
    const int fd = descriptor();
    if (fd >= 0 && ::ftruncate(fd, 0) == 0)
        return;
    QFile file(m_path);
    if (file.open(QIODevice::WriteOnly))
        file.close();
}

// Opened on first use, and again after a failed open, so a folder made later still
// gets the log.
int LogFile::descriptor()
{
    int fd = m_fd.load();
    if (fd >= 0)
        return fd;
    fd = openForAppend(m_name);
    if (fd < 0)
        return -1;
    int expected = -1;
    if (!m_fd.compare_exchange_strong(expected, fd)) {
        // Another thread opened it first.
        ::close(fd);
        return expected;
    }
    return fd;
}

// One thread at a time checks, and only once per interval: a record costs no system
// call beyond its write.
void LogFile::followPath(int fd)
{
    const qint64 now = nowNs();
    qint64 due = m_nextCheckNs.load(std::memory_order_relaxed);
    if (now < due || !m_nextCheckNs.compare_exchange_strong(due, now + m_checkIntervalNs))
        return;
    struct stat held = {};
    struct stat named = {};
    if (::fstat(fd, &held) != 0)
        return;
    if (::stat(m_name.constData(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return;
    // When the folder is gone too, the records keep going to the old file until the
    // path can be opened again.
    const int fresh = openForAppend(m_name);
    if (fresh < 0)
        return;
    // The new file takes the old one's descriptor number, so a thread that is about to
    // write with that number reaches the old or the new file, never a closed (or
    // meanwhile reused) descriptor.
    ::dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
}

bool LogFile::write(const QByteArray& record)
{
    const int fd = descriptor();
    if (fd < 0)
        return false;
    followPath(fd);
    const char* data = record.constData();
    qint64 left = record.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, data, static_cast<size_t>(left));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        left -= done;
    }
    return true;
}
