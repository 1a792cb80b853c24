/*
 * Hands plug-ins the host's singletons behind their abstract interfaces. Each getter forwards to
 * the concrete manager's instance(), so a Bridge keeps no state of its own. setQuitApp only emits
 * quitChanged, and whatever ends the program has to be connected to that signal.
 */
#include "bridge.h"

#include "codecmanager.h"
#include "control.h"
#include "devicemanager.h"
#include "dspmanager.h"
#include "guimanager.h"
#include "networkmanager.h"
#include "settings.h"
#include "singletonregistry.h"

namespace {
std::atomic<Bridge*> g_instance{nullptr};
}

Bridge* Bridge::instance()
{
    // g_instance is the slot handed to SingletonRegistry, the friend able to call the private
    // constructor.
    return SingletonRegistry::obtain(g_instance);
}

GuiManagerAbstract* Bridge::guiManager()
{
    return GuiManager::instance();
}

DeviceManagerAbstract* Bridge::deviceManager()
{
    return DeviceManager::instance();
}

CodecManagerAbstract* Bridge::codecManager()
{
    return CodecManager::instance();
}

NetworkManagerAbstract* Bridge::networkManager()
{
    return NetworkManager::instance();
}

DspManagerAbstract* Bridge::dspManager()
{
    return DspManager::instance();
}

SettingsAbstract* Bridge::settings()
{
    return Settings::instance();
}

ControlAbstract* Bridge::control()
{
    return Control::instance();
}

void Bridge::setQuitApp()
{
    emit quitChanged();
}
