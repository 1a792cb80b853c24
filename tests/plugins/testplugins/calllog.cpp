/*
 * Appends one line per call to the file named by VALKOR_TEST_CALL_LOG, and does nothing when that
 * variable is empty or unset. Each line is built, escaped and sent in one write under a mutex. The
 * helpers read numbers and strings from the environment with fallbacks, and report the settings
 * file as compact JSON, "missing", "empty" or "invalid".
 */
#include "calllog.h"

#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QStandardPaths>
#include <fcntl.h>
#include <unistd.h>

namespace CallLog {

void write(const QString& tag, const QString& call, const QString& arguments)
{
    static QMutex lock;
    // The variable is read on every call, so a test can set or change it between calls.
    const QByteArray path = qgetenv("VALKOR_TEST_CALL_LOG");
    if (path.isEmpty())
        return;
    QString line = tag + QLatin1Char(' ') + call;
    if (!arguments.isEmpty())
        line += QLatin1Char(' ') + arguments;
    // Escaping CR and LF keeps each call on a single line.
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    line.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker locker(&lock);
    // One write on an appending descriptor: whole lines even across processes.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    Q_UNUSED(written)
    ::close(fd);
}

QString env(const char* name, const QString& fallback)
{
    // A variable that is set but empty yields an empty string, not the fallback.
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    // An unset variable or one that is not numeric, such as "12x", returns the fallback.
    const int value = qEnvironmentVariable(name).toInt(&ok);
    return ok ? value : fallback;
}

double envDouble(const char* name, double fallback)
{
    bool ok = false;
    const double value = qEnvironmentVariable(name).toDouble(&ok);
    return ok ? value : fallback;
}

QString settingsOnDisk()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    if (locations.isEmpty())
        return QStringLiteral("missing");
    QFile file(locations.first() + QStringLiteral("/Norlund/Valkor/settings.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("missing");
    const QByteArray bytes = file.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isNull())
        return QString::fromUtf8(bytes.trimmed().isEmpty() ? QByteArray("empty") : QByteArray("invalid"));
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

} // namespace CallLog
