#ifndef LOGFILE_H
#define LOGFILE_H

#include <QByteArray>
#include <QString>
#include <atomic>

// The log file, opened once and kept open. Each record goes out in one append write,
// so records of different threads never mix and none waits in a buffer: nothing is
// lost when the process ends at once after a fatal message.
//
// A log rotated away (renamed) or deleted would keep taking the records while the
// path stayed empty for the rest of the run: at most once per check interval a write
// compares the open file with the one the path names, and reopens the path when they
// differ.
class LogFile
{
public:
    explicit LogFile(const QString& path, int checkIntervalMs = 1000);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Empties the file (creates it when missing).
    void clear();
    // Appends one whole record; false when the file cannot be written (the record is lost).
    bool write(const QByteArray& record);
    bool isOpen() const { return m_fd.load() >= 0; }
    QString path() const { return m_path; }

private:
    int descriptor();
    void followPath(int fd);

    QString m_path;
    QByteArray m_name;
    const qint64 m_checkIntervalNs;
    std::atomic<int> m_fd{-1};
    std::atomic<qint64> m_nextCheckNs{0};
};

#endif // LOGFILE_H
