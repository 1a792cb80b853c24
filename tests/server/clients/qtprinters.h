#ifndef QTPRINTERS_H
#define QTPRINTERS_H

#include <QString>
#include <QStringList>
#include <ostream>

// Readable GoogleTest failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << "{ \"" << list.join(QStringLiteral("\", \"")).toStdString() << "\" }";
}

#endif // QTPRINTERS_H
