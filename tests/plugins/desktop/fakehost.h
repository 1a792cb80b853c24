/*
 * Declares the fake host the desktop plug-in is tested against. FakeBridge owns a FakeGuiManager
 * and a FakeSettings and hands out their addresses, while every other manager it returns is null.
 * Tests set the public fields to choose the host's answers, such as the devices found, the start
 * answer and callbacks run inside a search or a quit. They read back the same fields as a record
 * of what the plug-in asked.
 */
#ifndef FAKEHOST_H
#define FAKEHOST_H

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QtMessageHandler>

#include <functional>
#include <ostream>

#include "bridgeabstract.h"
#include "guiabstract.h"
#include "guimanagerabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "settingsabstract.h"

// Readable test failures for Qt strings and lists of them.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// The program's name and version, which the window shows.
void setAppIdentity();

// Keeps settings groups in memory. writes counts setSettings calls and syncs counts sync calls.
class FakeSettings : public SettingsAbstract
{
    Q_OBJECT
public:
    void setSettings(const QString& key, const QJsonObject& group) override;
    QJsonObject settings(const QString& key) const override;
    void sync() override { ++syncs; }

    QMap<QString, QJsonObject> groups;
    int writes = 0;
    int syncs = 0;
};

// Reports fixed values: always a Receiver with one receive channel and no sample rates or preamp
// settings.
class FakeDeviceInfo : public SdrDeviceInfoAbstract
{
    Q_OBJECT
public:
    FakeDeviceInfo(QString model, QString serial, QString address, quint16 port, QObject* parent = nullptr);

    QString model() const override { return m_model; }
    Type type() const override { return Receiver; }
    QString serial() const override { return m_serial; }
    QHostAddress address() const override { return m_address; }
    quint16 port() const override { return m_port; }
    int rxCount() const override { return 1; }
    QVector<float> sampleRates() const override { return {}; }
    QVector<int> preampList() const override { return {}; }

private:
    QString m_model;
    QString m_serial;
    // Built from the address string given to the constructor.
    QHostAddress m_address;
    quint16 m_port;
};

// Answers a GUI's requests the way the host's GUI manager does, and records them as
// "search" and "state:<enable>:<port>".
class FakeGuiManager : public GuiManagerAbstract
{
    Q_OBJECT
public:
    void addGui(GuiAbstract* gui) override;
    void removeGui(GuiAbstract* gui) override;
    // Fixed values that differ from the ones GuiControl itself reports, so a test can tell whether
    // it forwards them.
    int threadNum() const override { return 4; }
    uint centralFreq() const override { return 7125000; }

    bool onState(bool enable, ushort port);
    QList<SdrDeviceInfoAbstract*> onSearch();

    QList<GuiAbstract*> guis;
    QStringList calls;
    // Returned by every search. The list does not own the devices.
    QList<SdrDeviceInfoAbstract*> devices;
    // Returned for every state request.
    bool answer = true;
    // Runs inside each search, as the host's nested event loop would.
    std::function<void()> duringSearch;
    int searchDepth = 0;
    int maxSearchDepth = 0;
    // Counts quitChanged signals from any added GUI.
    int quits = 0;
    // Run after each counted quit, for example to finalize the plug-in as the host would.
    std::function<void()> onQuit;

private:
    // Keyed by GUI, so removeGui disconnects only that GUI's connections.
    QMap<GuiAbstract*, QList<QMetaObject::Connection>> m_connections;
};

class FakeBridge : public BridgeAbstract
{
    Q_OBJECT
public:
    // The returned pointers live as long as the bridge.
    GuiManagerAbstract* guiManager() override { return &gui; }
    DeviceManagerAbstract* deviceManager() override { return nullptr; }
    CodecManagerAbstract* codecManager() override { return nullptr; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return nullptr; }
    SettingsAbstract* settings() override { return &store; }
    ControlAbstract* control() override { return nullptr; }
    void setQuitApp() override;

    FakeGuiManager gui;
    FakeSettings store;
};

// Collects the log records written while it lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    // One message text per record, in arrival order.
    QStringList records;
    // Counts the records containing part.
    int count(const QString& part) const;

private:
    QtMessageHandler m_previous;
};

#endif // FAKEHOST_H
