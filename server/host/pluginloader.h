#ifndef PLUGINLOADER_H
#define PLUGINLOADER_H

#include <QList>
#include <QObject>
#include <QStringList>

class PluginAbstract;

// Finds the plug-in files beside the program, keeps the root objects that answer
// the plug-in interface id and drives their initialize and finalize.
class PluginLoader : public QObject
{
    Q_OBJECT
public:
    static PluginLoader* instance();

    void load();
    void initialize();
    void finalize();
    void unload();

    // Candidates of the program folder first, then of each direct subfolder.
    QStringList search() const;
    QStringList search(const QString& programDir) const;
    QStringList searchPlugins(const QString& dir) const;

    QList<PluginAbstract*> plugins() const { return m_plugins; }

private:
    friend class SingletonRegistry;
    PluginLoader() = default;

    QList<PluginAbstract*> m_plugins;
};

#endif // PLUGINLOADER_H
