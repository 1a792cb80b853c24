#ifndef CALLLOG_H
#define CALLLOG_H

#include <QString>
#include <QStringList>

// The test plug-ins' record of every call they receive, one line per call, appended
// to the file named by VALKOR_TEST_CALL_LOG (nothing is written without it):
//     <tag> <call>[ <arguments>]
// Lines of different threads and plug-ins never mix. Tests read the file.
namespace CallLog {

void write(const QString& tag, const QString& call, const QString& arguments = QString());

// Environment helpers shared by the test plug-ins.
QString env(const char* name, const QString& fallback = QString());
int envInt(const char* name, int fallback);
double envDouble(const char* name, double fallback);

// The settings file as it lies on disk now (compact JSON, or "missing").
QString settingsOnDisk();

} // namespace CallLog

#endif // CALLLOG_H
