#ifndef COMMON_H
#define COMMON_H

#include <QString>

// Functions of the program's entry code.
namespace Common {

// <first configuration location>/Norlund/Valkor, or an empty text when Qt knows no
// configuration location.
QString configDir();
// The settings file; relative to the working directory without a configuration location.
QString settingsFile();
// Creates the configuration folder with all missing parents.
void initAppDirs();
// Asks whether to run beside another instance; true when the program is to end.
bool isQuit();

} // namespace Common

#endif // COMMON_H
