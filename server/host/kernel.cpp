#include "kernel.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaType>
#include <QThread>
#include <QTimer>

#include "bridge.h"
#include "clientabstract.h"
#include "codecmanager.h"
#include "control.h"
#include "devicemanager.h"
#include "dspchannelabstract.h"
#include "dspmanager.h"
#include "guimanager.h"
#include "networkmanager.h"
#include "norlundcomplex.h"
#include "pluginloader.h"
#include "sdrhardwareabstract.h"
#include "settings.h"
#include "signalwatcher.h"
#include "singletonregistry.h"

#if __has_include("cmdparser.h")
#include "cmdparser.h"
#define VALKOR_HAS_CMDPARSER 1
#endif

Kernel::Kernel(QObject* parent) : QObject(parent)
{
    registerMetaTypes();
    // A stop by signal is the same orderly shutdown as the window's Quit.
    auto watcher = new SignalWatcher(this);

    DeviceManager::instance();
    DspManager::instance();
    Control::instance();
    NetworkManager::instance();
    PluginLoader::instance();
    Bridge* bridge = Bridge::instance();
    CodecManager::instance();

    // Queued: the GUI that asked to quit finishes its emission before anything is torn down.
    connect(bridge, &Bridge::quitChanged, this, &Kernel::setQuit, Qt::QueuedConnection);
    connect(watcher, &SignalWatcher::quitRequested, bridge, &Bridge::setQuitApp);

    PluginLoader::instance()->load();
    PluginLoader::instance()->initialize();

    bridge->setCommand(this, BridgeAbstract::ShowGui);
    m_constructed = true;
}

Kernel::~Kernel()
{
    SingletonRegistry::destroyAll();
}

void Kernel::registerMetaTypes()
{
    qRegisterMetaType<Real>("Real");
    qRegisterMetaType<Complex>("Complex");
    qRegisterMetaType<BridgeAbstract::Command>("BridgeAbstract::Command");
#ifdef VALKOR_HAS_CMDPARSER
    qRegisterMetaType<CmdParser::Cmd>("CmdParser::Cmd");
#endif
    qRegisterMetaType<SdrHardwareAbstract::AccessType>("SdrHardwareAbstract::AccessType");
    qRegisterMetaType<DspChannelAbstract::Modulation>("DspChannelAbstract::Modulation");
    qRegisterMetaType<DspChannelAbstract::AgcMode>("DspChannelAbstract::AgcMode");
    qRegisterMetaType<ClientAbstract*>("ClientAbstract*");
}

void Kernel::setQuit()
{
    if (m_quitting)
        return;
    if (!m_guisClosed) {
        m_guisClosed = true;
        // A dialog open in a GUI (the About box) runs a nested event loop that would
        // hold the wait below until someone closed it by hand; a service manager's
        // stop would end in SIGKILL, transmitters on and settings unwritten.
        if (GuiManager* guis = GuiManager::existing())
            guis->closeAll();
    }
    // A quit that arrives inside a nested event loop (a device search, a driver's
    // wait, also one run by start-up before the main loop) would tear down objects
    // still on the stack below it: let that finish first.
    if (!m_constructed || QThread::currentThread()->loopLevel() > 1) {
        QTimer::singleShot(10, this, &Kernel::setQuit);
        return;
    }
    m_quitting = true;
    Settings::instance()->sync();
    Control::instance()->setStop();
    NetworkManager::instance()->setClose();
    PluginLoader::instance()->finalize();
    PluginLoader::instance()->unload();
    QCoreApplication::quit();
}
