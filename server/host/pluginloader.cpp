/*
 * Collects .so files from the program's folder and its direct subfolders, loads each with
 * QPluginLoader and keeps the distinct root objects that cast to the plug-in interface. The
 * expected order is load, initialize, finalize, unload. initialize hands each plug-in the bridge;
 * unload schedules the roots for deletion and empties the list, after which load would search and
 * load again.
 */
#include "pluginloader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QPluginLoader>

#include "bridge.h"
#include "pluginabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<PluginLoader*> g_instance{nullptr};
}

PluginLoader* PluginLoader::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

QStringList PluginLoader::search() const
{
    return search(QCoreApplication::applicationDirPath());
}

QStringList PluginLoader::search(const QString& programDir) const
{
    QStringList candidates = searchPlugins(programDir);
    const QDir dir(programDir);
    // Only one level deep, in the order the file system gives, since no sorting is asked for.
    const QStringList subdirs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& subdir : subdirs)
        candidates += searchPlugins(dir.filePath(subdir));
    return candidates;
}

QStringList PluginLoader::searchPlugins(const QString& dir) const
{
    QStringList candidates;
    // The pattern is case sensitive, so a name ending in .SO is not taken.
    const QStringList entries = QDir(dir).entryList(QStringList{QStringLiteral("*.so")},
        QDir::Files | QDir::CaseSensitive, QDir::NoSort);
    for (const QString& entry : entries)
        candidates.append(dir + QLatin1Char('/') + entry);
    return candidates;
}

void PluginLoader::load()
{
    // A non-empty list means load already ran; when no plug-in was found, a second call searches
    // again.
    if (!m_plugins.isEmpty()) {
        qDebug() << Q_FUNC_INFO << __LINE__ << " Plugins already loaded.";
        return;
    }
    for (const QString& path : search()) {
        // The loader object goes after each file; it never unloads the file.
        QPluginLoader loader(path);
        QObject* root = loader.instance();
        if (!root) {
            qDebug() << Q_FUNC_INFO << __LINE__ << loader.errorString();
            continue;
        }
        // A root that does not implement the interface yields null from qt_metacast and is skipped
        // without a message.
        auto plugin = static_cast<PluginAbstract*>(root->qt_metacast(PluginAbstract_iid));
        // A second path to a file already loaded yields the same root object.
        if (plugin && !m_plugins.contains(plugin))
            m_plugins.append(plugin);
    }
}

void PluginLoader::initialize()
{
    for (PluginAbstract* plugin : qAsConst(m_plugins))
        plugin->initialize(*Bridge::instance());
}

void PluginLoader::finalize()
{
    for (PluginAbstract* plugin : qAsConst(m_plugins))
        plugin->finalize();
}

void PluginLoader::unload()
{
    if (m_plugins.isEmpty()) {
        qDebug() << Q_FUNC_INFO << __LINE__ << " Plugins already unloaded.";
        return;
    }
    for (PluginAbstract* plugin : qAsConst(m_plugins))
        plugin->deleteLater();
    m_plugins.clear();
}
