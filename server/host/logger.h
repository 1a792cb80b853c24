#ifndef LOGGER_H
#define LOGGER_H

#include <memory>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogFile;

// Decides once, from the command line, where Qt's messages go: "--logging" writes
// them as records into the log file, "--no-log" discards them, otherwise Qt's
// default output stays in force.
class Logger
{
public:
    static Logger* instance();

    QString fileName() const { return m_fileName; }
    // Empties the log file when this run writes one. Only a run that is the sole
    // instance may: another instance's records are in the file, and it keeps writing.
    void clear();

    // One log record without its final line feed, or an empty text for the levels
    // that are never written. Control characters inside the texts are escaped, so a
    // record is always exactly one line.
    static QString record(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    static QString escaped(const QString& text);

private:
    Logger();
    ~Logger();
    Q_DISABLE_COPY(Logger)

    void initArguments(const QStringList& arguments);
    void write(const QString& text);
    static void message(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    static void soother(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    QString m_fileName;
    std::unique_ptr<LogFile> m_file;
    bool m_logging = false;
};

#endif // LOGGER_H
