/*
 * Replaces Qt's message handler while an instance lives and keeps only warning-level messages in
 * lines, written through a static pointer to that list. The destructor restores the previous
 * handler and clears the pointer, which ends the capture.
 */
#ifndef WARNINGS_H
#define WARNINGS_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects warning lines while it lives.
class Warnings
{
public:
    Warnings()
    {
        s_lines = &lines;
        m_old = qInstallMessageHandler(&handler);
    }
    ~Warnings()
    {
        qInstallMessageHandler(m_old);
        s_lines = nullptr;
    }
    bool contains(const QString& text) const { return count(text) > 0; }
    int count(const QString& text) const
    {
        // Counts the lines that contain text as a substring, not only exact matches.
        int n = 0;
        for (const QString& l : lines)
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    QStringList lines;

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        // Other message types are dropped, and so is everything once s_lines is cleared.
        if (type == QtWarningMsg && s_lines)
            s_lines->append(message);
    }
    static inline QStringList* s_lines = nullptr;
    QtMessageHandler m_old;
};

#endif // WARNINGS_H
