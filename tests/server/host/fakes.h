/*
 * Minimal implementations of the host's plug-in interfaces: a device record, a driver, a device
 * family, a codec with its core, a DSP and a GUI. Most methods return fixed values or do nothing.
 * The counters and maker strings let tests see which calls reached them. FakeFamily builds
 * FakeRecords on each search and FakeDrivers on create, FakeCodec builds FakeCodecCores, and
 * FakeGui emits its request signals so a test can act as a GUI.
 */
#ifndef FAKES_H
#define FAKES_H

#include <QList>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <functional>

#include "codecabstract.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "dspabstract.h"
#include "guiabstract.h"
#include "sdrdeviceabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"

// Small in-process stand-ins for what plug-ins register with the host.

class FakeRecord : public SdrDeviceInfoAbstract
{
    Q_OBJECT
public:
    // A receiver with port 50001, one rx, a single 48000 rate and a single preamp of 0, whatever
    // model and serial it is given.
    FakeRecord(const QString& model, const QString& serial, const QString& address, QObject* parent = nullptr)
        : SdrDeviceInfoAbstract(parent), m_model(model), m_serial(serial), m_address(address)
    {
    }
    QString model() const override { return m_model; }
    Type type() const override { return Receiver; }
    QString serial() const override { return m_serial; }
    QHostAddress address() const override { return m_address; }
    quint16 port() const override { return 50001; }
    int rxCount() const override { return 1; }
    QVector<float> sampleRates() const override { return {48000.0f}; }
    QVector<int> preampList() const override { return {0}; }

private:
    QString m_model, m_serial;
    // Parsed from the address string; a string that is not an address gives a null QHostAddress.
    QHostAddress m_address;
};

class FakeDriver : public SdrDriverAbstract
{
    Q_OBJECT
public:
    // maker records the model of the family that created the driver. Opening always succeeds, the
    // driver never reports itself started, and info() is null.
    explicit FakeDriver(const QString& maker) : maker(maker) {}
    bool open() override { return true; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setDsp(SondrelAbstract&) override {}
    void start(int, int) override {}
    bool isStart() const override { return false; }
    void stop() override {}
    void setParam(const QJsonObject&) override {}
    QJsonObject param() const override { return {}; }
    SdrDeviceInfoAbstract* info() const override { return nullptr; }
    QString maker;
};

// A device family answering with (serial, address) pairs, at once or after a delay
// through the event loop; like the real families it deletes its records at every search.
class FakeFamily : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    FakeFamily(const QString& model, QList<QPair<QString, QString>> devices, int delayMs = 0)
        : m_model(model), m_devices(std::move(devices)), m_delayMs(delayMs)
    {
    }
    // Deletes the records of the last search; earlier ones were deleted by searchAll itself.
    ~FakeFamily() override { qDeleteAll(m_records); }

    void searchAll() override
    {
        ++searches;
        // Pointers returned by deviceList() before this call dangle afterwards.
        qDeleteAll(m_records);
        m_records.clear();
        // With a delay, deviceList() stays empty until the timer fires in the event loop.
        if (m_delayMs <= 0)
            fill();
        else
            QTimer::singleShot(m_delayMs, this, &FakeFamily::fill);
        // Runs after the records are filled when there is no delay, but before they are filled
        // when there is one.
        if (onSearch)
            onSearch();
    }
    QList<SdrDeviceInfoAbstract*> deviceList() const override { return m_records; }
    // Accepts only non-null records of this family's model.
    bool check(SdrDeviceInfoAbstract* info) override { return info && info->model() == m_model; }
    // Ignores the record; each call returns a new driver the caller owns.
    SdrDriverAbstract* create(SdrDeviceInfoAbstract*) override { return new FakeDriver(m_model); }

    void fill()
    {
        for (const auto& device : m_devices)
            m_records.append(new FakeRecord(m_model, device.first, device.second));
    }

    int searches = 0;
    std::function<void()> onSearch;

private:
    QString m_model;
    QList<QPair<QString, QString>> m_devices;
    int m_delayMs;
    QList<SdrDeviceInfoAbstract*> m_records;
};

class FakeCodecCore : public CodecCoreAbstract
{
    Q_OBJECT
public:
    // Every processing and decoding call returns false; maker is the name of the codec that
    // created the core.
    FakeCodecCore(const QString& maker, QObject* parent) : CodecCoreAbstract(parent), maker(maker) {}
    void setEnable(bool) override {}
    bool enable() const override { return false; }
    bool process32f(Complex*, quint8*, int, int&) override { return false; }
    bool decode32f(quint8*, Complex*, int, int&) override { return false; }
    bool process16s(Complex*, quint8*, int, int&) override { return false; }
    bool decode16s(quint8*, Complex*, int, int&) override { return false; }
    void setParam(const QJsonObject&) override {}
    QJsonObject param() const override { return {}; }
    QString maker;
};

class FakeCodec : public CodecAbstract
{
    Q_OBJECT
public:
    // The info is parented to the codec and is deleted with it.
    explicit FakeCodec(const QString& name) : m_info(new CodecInfo(name, CodecInfoAbstract::Lossy, this)) {}
    CodecInfoAbstract* info() const override { return m_info; }
    CodecCoreAbstract* create(QObject* parent) override { return new FakeCodecCore(m_info->name(), parent); }
    bool check(CodecInfoAbstract* info) override { return info && info->name() == m_info->name(); }

private:
    CodecInfo* m_info;
};

class FakeDsp : public DspAbstract
{
    Q_OBJECT
public:
    // Both factory methods return nullptr but count their calls; the counters are atomic so they
    // can be read from any thread.
    SondrelAbstract* create() override
    {
        ++engines;
        return nullptr;
    }
    DspChannelAbstract* createChannel() override
    {
        ++channels;
        return nullptr;
    }
    std::atomic<int> engines{0};
    std::atomic<int> channels{0};
};

class FakeGui : public GuiAbstract
{
    Q_OBJECT
public:
    // The thread number and frequency are what the GUI registry reports while this GUI is the one
    // answering.
    explicit FakeGui(int threads = 8, uint freq = 0) : m_threads(threads), m_freq(freq) {}
    void show() override { ++shows; }
    void hide() override {}
    void close() override { ++closes; }
    int threadNum() const override { return m_threads; }
    uint centralFreq() const override { return m_freq; }

    // A signal with a return value yields the last connected slot's result, or a default value
    // (false, an empty list) when nothing is connected.
    bool requestState(bool enable, ushort port) { return emit stateChanged(enable, port); }
    QList<SdrDeviceInfoAbstract*> requestSearch() { return emit searchChanged(); }
    void requestQuit() { emit quitChanged(); }

    int shows = 0;
    int closes = 0;

private:
    int m_threads;
    uint m_freq;
};

#endif // FAKES_H
