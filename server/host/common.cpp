/*
 * Works out the configuration folder and the settings file from Qt's standard locations, creates
 * that folder, and asks the user through a modal dialog whether to run beside another instance.
 */
#include "common.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QStandardPaths>

namespace Common {

QString configDir()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::ConfigLocation);
    if (locations.isEmpty())
        return QString();
    // Fixed texts, not read back from the application object.
    return locations.first() + QStringLiteral("/Norlund/Valkor");
}

QString settingsFile()
{
    const QString dir = configDir();
    if (dir.isEmpty())
        return QStringLiteral("settings.json");
    return dir + QStringLiteral("/settings.json");
}

void initAppDirs()
{
    const QString dir = configDir();
    // Skipped when no location is known, so no folder is created under the working directory.
    if (!dir.isEmpty())
        QDir().mkpath(dir);
}

bool isQuit()
{
    QMessageBox box;
    box.setText(QCoreApplication::translate("Common", "There are other ") + QStringLiteral("Valkor")
        + QCoreApplication::translate("Common", " instances running."));
    box.setInformativeText(QCoreApplication::translate("Common", "Are you sure want to continue?"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // No is the default, so pressing Enter ends the program.
    box.setDefaultButton(QMessageBox::No);
    box.setIcon(QMessageBox::Information);
    box.setFixedWidth(200);
    // Any result other than Yes, closing the box included, counts as a request to quit.
    return box.exec() != QMessageBox::Yes;
}

} // namespace Common
