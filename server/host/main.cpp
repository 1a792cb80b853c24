#include <QApplication>
#include <malloc.h>

#include "common.h"
#include "kernel.h"
#include "logger.h"
#include "settings.h"
#include "singleinstance.h"

int main(int argc, char** argv)
{
    // Every engine, receiver, spectrum, driver and client thread would otherwise get
    // a heap of its own, each keeping pieces of what passed through it. The sample
    // paths do not allocate, so a few shared heaps cost no speed.
    mallopt(M_ARENA_MAX, 4);
    // Fixed thresholds instead of glibc's sliding ones. Once a large block had been
    // given back, the sliding threshold moved up past the size of sample rings and
    // engine buffers: later ones came from the heaps, and the heaps of the other
    // threads never shrink their top by less than twice that threshold, so each device
    // that had streamed left megabytes resident after its clients left. Large blocks
    // are made rarely here (a client or a device starting), so mapping each one costs
    // nothing that matters.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    QApplication app(argc, argv);
    SingleInstance guard(QStringLiteral("Valkor"));

    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Valkor"));
    QApplication::setApplicationVersion(QStringLiteral("0.6.6"));
    QApplication::setOrganizationName(QStringLiteral("Norlund"));
    QApplication::setOrganizationDomain(QStringLiteral("norlund.example"));

    Common::initAppDirs();
    Logger* logger = Logger::instance();
    // A second start must leave the running instance's log as it is, whatever the
    // answer to the question below.
    if (!guard.isRunning())
        logger->clear();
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
