#ifndef GUIMANAGER_H
#define GUIMANAGER_H

#include <QList>
#include <QMetaObject>
#include <QPointer>

#include "bridgeabstract.h"
#include "guimanagerabstract.h"

class GuiAbstract;
class SdrDeviceInfoAbstract;

// Registry of the GUIs; turns their start, stop, search and quit requests into
// host actions.
class GuiManager : public GuiManagerAbstract
{
    Q_OBJECT
public:
    static GuiManager* instance();
    // The registry when something has asked for it, else null; never makes one.
    static GuiManager* existing();

    void addGui(GuiAbstract* pGui) override;
    void removeGui(GuiAbstract* pGui) override;
    int threadNum() const override;
    uint centralFreq() const override;
    // Closes every registered GUI for good, open dialogs included: a dialog runs a
    // nested event loop that only the operator would otherwise end.
    void closeAll();

public slots:
    void setCommand(QObject* obj, BridgeAbstract::Command cmd);

private slots:
    void onDestroyed(QObject* obj);
    bool onState(bool enable, ushort port);
    QList<SdrDeviceInfoAbstract*> onSearch();

private:
    friend class SingletonRegistry;
    GuiManager();

    struct Entry {
        GuiAbstract* gui;
        // Compared when the GUI is being destroyed and is no longer a GuiAbstract.
        QObject* object;
        QList<QMetaObject::Connection> connections;
    };
    void removeAt(int index);
    QList<QPointer<GuiAbstract>> guarded() const;

    QList<Entry> m_guis;
};

#endif // GUIMANAGER_H
