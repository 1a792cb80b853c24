#include <QApplication>

#include "common.h"
#include "kernel.h"
#include "logger.h"
#include "settings.h"
#include "singleinstance.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SingleInstance guard(QStringLiteral("Valkor"));

    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Valkor"));
    QApplication::setApplicationVersion(QStringLiteral("0.6.6"));
    QApplication::setOrganizationName(QStringLiteral("Norlund"));
    QApplication::setOrganizationDomain(QStringLiteral("norlund.example"));

    Common::initAppDirs();
    Logger::instance();
    Settings::instance()->setFileName(Common::settingsFile());

    if (guard.isRunning() && Common::isQuit())
        return 0;

    auto kernel = new Kernel(&app);
    const int code = QApplication::exec();
    // Plug-in root objects released at shutdown go before the services they used,
    // and the services go while the application object is still whole.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete kernel;
    return code;
}
