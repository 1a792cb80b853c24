/*
 * Routes Qt's messages according to the command line. With the logging switch, each message
 * becomes one escaped record appended to the log file; with the silencing switch, everything is
 * discarded, except that a fatal message still ends the process with code 1. The single Logger is
 * a function-local static: its constructor reads the arguments, and its destructor clears a flag
 * so that handlers called during exit drop their messages.
 */
#include "logger.h"

#include "logfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <cstdlib>

namespace {

// Cleared when the logger goes at process exit; the handlers then drop what still comes.
std::atomic<bool> g_alive{false};

QString logFilePath()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    // With no configuration location, the log goes to a relative name, resolved against the
    // current directory.
    if (locations.isEmpty())
        return QStringLiteral("logfile.log");
    return locations.first() + QStringLiteral("/logfile.log");
}

const char* label(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    case QtInfoMsg:
        // Info messages get no label and so are never written.
        break;
    }
    return nullptr;
}

} // namespace

Logger::Logger() : m_fileName(logFilePath()), m_file(std::make_unique<LogFile>(m_fileName))
{
    g_alive = true;
    initArguments(QCoreApplication::arguments());
}

Logger::~Logger()
{
    g_alive = false;
}

Logger* Logger::instance()
{
    static Logger logger;
    return &logger;
}

void Logger::initArguments(const QStringList& arguments)
{
    // When both switches are given, logging wins. The debug line goes out before the handler is
    // installed, so it takes Qt's default route.
    if (arguments.contains(QStringLiteral("--logging"))) {
        qDebug() << Q_FUNC_INFO << "Log will write in file:" << m_fileName;
        m_logging = true;
        qInstallMessageHandler(&Logger::message);
    } else if (arguments.contains(QStringLiteral("--no-log"))) {
        qDebug() << Q_FUNC_INFO << "Log disabled";
        qInstallMessageHandler(&Logger::soother);
    }
}

void Logger::clear()
{
    if (m_logging)
        m_file->clear();
}

// The file stays open; each record is one append, so no lock is needed between the
// threads that log.
void Logger::write(const QString& text)
{
    // The added line feed follows the record's trailing carriage return, so each line in the file
    // ends in CR LF.
    m_file->write(text.toUtf8() + '\n');
}

QString Logger::escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\r')
            out += QLatin1String("\\r");
        else if (u == '\n')
            out += QLatin1String("\\n");
        else if (u == '\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if ((u >= 0x80 && u <= 0x9f) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString Logger::record(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    const char* level = label(type);
    if (!level)
        return QString();
    return QLatin1String(level) + escaped(msg) + QLatin1String(" ; ") + escaped(QString::fromUtf8(context.file))
        + QLatin1String(" ; ") + escaped(QString::fromUtf8(context.function)) + QLatin1String(" ; ")
        + QString::number(context.line) + QLatin1Char('\r');
}

void Logger::message(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (!g_alive)
        return;
    const QString text = record(type, context, msg);
    // An info message yields an empty text and writes nothing, but a fatal one still ends the
    // process below.
    if (!text.isEmpty())
        instance()->write(text);
    if (type == QtFatalMsg) {
        // The record is on disk; end with the program's documented code rather
        // than letting Qt abort.
        std::_Exit(1);
    }
}

void Logger::soother(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    Q_UNUSED(context)
    Q_UNUSED(msg)
    if (type == QtFatalMsg)
        std::_Exit(1);
}
