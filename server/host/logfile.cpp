#include "logfile.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

LogFile::LogFile(const QString& path) : m_path(path) {}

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
    const QByteArray name = QFile::encodeName(m_path);
    fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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

bool LogFile::write(const QByteArray& record)
{
    const int fd = descriptor();
    if (fd < 0)
        return false;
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
