/*
 * The bridge owns its GUI manager, codec manager, DSP manager and control by value and returns
 * them; device manager, network manager and settings are null. FakeDspManager makes a new
 * FakeChannel on each call and FakeCodecManager makes a FakeCore for "Opus"; a false flag makes
 * either return null. Members that record calls keep their lists behind a mutex and hand out
 * copies, while counters and switches are atomics that tests can change while a worker runs.
 * DescriptorServer passes each accepted descriptor to a callback or stores it.
 */
#ifndef CLIENTFAKES_H
#define CLIENTFAKES_H

#include <QJsonDocument>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "bridgeabstract.h"
#include "codecinfo.h"
#include "codecmanagerabstract.h"
#include "codeccoreabstract.h"
#include "controlabstract.h"
#include "dspchannelabstract.h"
#include "dspmanagerabstract.h"
#include "guimanagerabstract.h"
#include "ringbuffer.h"
#include "sdrhardwareabstract.h"
#include "smartbufferevent.h"

// In-process stand-ins for what a client connection and its worker meet: the bridge
// with its codec, DSP, GUI and device registries, a DSP channel and codec cores. They
// record what they are asked; each may be used from several threads.

inline QString compact(const QJsonObject& object)
{
    // One-line JSON, so recorded parameters compare as plain strings.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

class FakeChannel : public DspChannelAbstract
{
    Q_OBJECT
public:
    // Small rings for measurements of what a connection itself costs.
    explicit FakeChannel(unsigned int iqSize = 16384, unsigned int sourceSize = 1024)
        : m_src(sourceSize), m_iq(std::make_shared<SmartBufferEvent>(iqSize))
    {
    }

    void open(ClientAbstract* c) override
    {
        // Keeps the client so process can pass it to onProcess.
        client = c;
        opened = true;
    }
    // Called back from inside its own processing, a real channel would take again the
    // lock its processing holds.
    void close() override
    {
        // A close made from inside onProcess is recorded; processing is a plain bool set only by
        // process.
        if (processing)
            record(QStringLiteral("close while processing"));
        opened = false;
    }
    bool isOpen() override { return opened; }
    RingBuffer<Complex>* srcBuffer() override { return &m_src; }
    SmartBufferEvent* dstBuffer() override { return nullptr; }
    std::shared_ptr<SmartBufferEvent> iqBuffer() override { return m_iq; }
    void setDstBuffer(SmartBufferEvent* buffer) override
    {
        record(buffer ? QStringLiteral("setDstBuffer") : QStringLiteral("setDstBuffer null"));
    }
    void writeToDst(Complex* data, uint count) override
    {
        QMutexLocker lock(&m_lock);
        // Appends copies of the samples and logs the count; one lock guards both calls and
        // written.
        written.insert(written.end(), data, data + count);
        calls << QStringLiteral("writeToDst %1").arg(count);
    }
    void clearTx() override { record("clearTx"); }
    void setTxBuffering(ushort ms) override { record(QStringLiteral("setTxBuffering %1").arg(ms)); }
    void setSrcSampleRate(Real rate) override { record(QStringLiteral("setSrcSampleRate %1").arg(rate)); }
    Real srcSampleRate() const override { return 0; }
    void setDstSampleRate(Real) override {}
    Real dstSampleRate() const override { return 48000; }
    void setTxSampleRate(Real) override {}
    Real txSampleRate() const override { return 48000; }
    void setModulation(Modulation m) override { record(QStringLiteral("setModulation %1").arg(int(m))); }
    Modulation modulation() const override { return AM; }
    void setAgcGainMinimum(Real) override {}
    Real agcGainMinimum() const override { return 0; }
    void setAgcGainMaximum(Real g) override { record(QStringLiteral("setAgcGainMaximum %1").arg(g)); }
    Real agcGainMaximum() const override { return 0; }
    void setAgcEnable(bool) override {}
    bool agcEnable() override { return true; }
    void setAgcMode(AgcMode m) override { record(QStringLiteral("setAgcMode %1").arg(int(m))); }
    AgcMode agcMode() const override { return Slow; }
    void setAnfEnable(bool e) override { record(QStringLiteral("setAnfEnable %1").arg(e)); }
    bool anfEnable() override { return false; }
    void setVolume(Real v) override { record(QStringLiteral("setVolume %1").arg(v)); }
    Real volume() override { return 0; }
    void setHeterodyne(Real f) override { record(QStringLiteral("setHeterodyne %1").arg(f)); }
    Real heterodyne() override { return 0; }
    void setFilter(Real l, Real h) override { record(QStringLiteral("setFilter %1 %2").arg(l).arg(h)); }
    Real filterLow() const override { return 0; }
    Real filterHigh() const override { return 0; }
    void setCwPitch(Real) override {}
    Real cwPitch() const override { return 0; }
    void process() override
    {
        // Counts the call, then runs onProcess with the opened client; processing is true only
        // during that callback.
        ++processed;
        processing = true;
        if (onProcess)
            onProcess(client);
        processing = false;
    }

    void record(const QString& call)
    {
        QMutexLocker lock(&m_lock);
        calls << call;
    }
    QStringList callList() const
    {
        QMutexLocker lock(&m_lock);
        return calls;
    }
    std::vector<Complex> writtenSamples() const
    {
        QMutexLocker lock(&m_lock);
        return written;
    }
    void feedIq(int count)
    {
        // Writes count samples of 0.25 − 0.25i into the IQ ring, as input for whoever reads
        // iqBuffer.
        std::vector<Complex> samples(static_cast<size_t>(count), Complex{0.25, -0.25});
        m_iq->write(samples.data(), static_cast<unsigned int>(count));
    }

    ClientAbstract* client = nullptr;
    std::atomic<bool> opened{false};
    std::atomic<int> processed{0};
    bool processing = false;
    // Hook run from process, e.g. to call close back on this channel.
    std::function<void(ClientAbstract*)> onProcess;

private:
    mutable QMutex m_lock;
    QStringList calls;
    std::vector<Complex> written;
    RingBuffer<Complex> m_src;
    std::shared_ptr<SmartBufferEvent> m_iq;
};

// A codec core whose "packets" are packetBytes bytes of the marker 0xA5 (16-bit) or
// 0xA6 (float); a packet starting with 0xFF does not decode, any other gives 480
// samples of 0.25.
class FakeCore : public CodecCoreAbstract
{
    Q_OBJECT
public:
    explicit FakeCore(QObject* parent) : CodecCoreAbstract(parent) {}
    void setEnable(bool e) override { m_enable = e; }
    bool enable() const override { return m_enable; }
    // Both encode paths ignore the input samples; only the frame length and packetBytes matter.
    bool process32f(Complex*, quint8* dst, int len, int& outLen) override { return encode(0xA6, dst, len, outLen); }
    bool process16s(Complex*, quint8* dst, int len, int& outLen) override { return encode(0xA5, dst, len, outLen); }
    bool decode32f(quint8* src, Complex* dst, int len, int& outLen) override
    {
        QMutexLocker lock(&m_lock);
        decoded << QByteArray(reinterpret_cast<const char*>(src), len);
        // Every packet is recorded before the check, so refused ones also appear in
        // decodedPackets; an empty packet or one starting 0xFF fails.
        if (len < 1 || src[0] == 0xFF)
            return false;
        // Writes 480 samples whatever len is, so dst must hold at least 480.
        std::fill(dst, dst + 480, Complex{0.25, 0.25});
        outLen = 480;
        return true;
    }
    // 16-bit decoding always fails.
    bool decode16s(quint8*, Complex*, int, int&) override { return false; }
    void setParam(const QJsonObject& param) override
    {
        QMutexLocker lock(&m_lock);
        params << compact(param);
    }
    QJsonObject param() const override { return {}; }

    QStringList paramList() const
    {
        QMutexLocker lock(&m_lock);
        return params;
    }
    QList<QByteArray> decodedPackets() const
    {
        QMutexLocker lock(&m_lock);
        return decoded;
    }

    // Length of the packet the next encode produces; a test may change it while encoding runs.
    std::atomic<int> packetBytes{3};
    std::atomic<int> encodes{0};

private:
    bool encode(quint8 marker, quint8* dst, int len, int& outLen)
    {
        // encodes counts every attempt, failed ones included.
        ++encodes;
        const int n = packetBytes;
        // outLen is set to packetBytes even when encoding fails.
        outLen = n;
        // Only a frame of exactly 480 samples with a positive packet size encodes; e.g. len 960 or
        // packetBytes 0 returns false and writes nothing.
        if (len != 480 || n <= 0)
            return false;
        std::fill(dst, dst + n, marker);
        return true;
    }

    std::atomic<bool> m_enable{false};
    mutable QMutex m_lock;
    QStringList params;
    QList<QByteArray> decoded;
};

class FakeCodecManager : public CodecManagerAbstract
{
    Q_OBJECT
public:
    // A single codec info named "Opus", with the manager as its Qt parent.
    FakeCodecManager() : m_info(new CodecInfo(QStringLiteral("Opus"), CodecInfoAbstract::Lossy, this)) {}
    void addCodec(CodecAbstract*) override {}
    void removeCodec(CodecAbstract*) override {}
    // withCores false both empties the codec list and makes create return null.
    QList<CodecInfoAbstract*> codecs() override { return withCores ? QList<CodecInfoAbstract*>{m_info} : QList<CodecInfoAbstract*>{}; }
    CodecCoreAbstract* create(CodecInfoAbstract* info, QObject* parent) override
    {
        // Only the "Opus" info yields a core, parented to the caller's object.
        if (!withCores || !info || info->name() != QLatin1String("Opus"))
            return nullptr;
        return new FakeCore(parent);
    }
    std::atomic<bool> withCores{true};

private:
    CodecInfo* m_info;
};

class FakeDspManager : public DspManagerAbstract
{
    Q_OBJECT
public:
    void addDsp(std::shared_ptr<DspAbstract>) override {}
    void removeDsp(std::shared_ptr<DspAbstract>) override {}
    SondrelAbstract* sondrel() override { return nullptr; }
    DspChannelAbstract* createDspChannel() override
    {
        if (!withChannels)
            return nullptr;
        // Counts the channels made; each new channel is returned without a parent.
        ++channels;
        return new FakeChannel;
    }
    std::atomic<bool> withChannels{true};
    std::atomic<int> channels{0};
};

class FakeGuiManager : public GuiManagerAbstract
{
    Q_OBJECT
public:
    void addGui(GuiAbstract*) override {}
    void removeGui(GuiAbstract*) override {}
    // Reported worker thread count, which a test may change at any time.
    int threadNum() const override { return threads; }
    uint centralFreq() const override { return 0; }
    std::atomic<int> threads{8};
};

// A device binding that admits `capacity` clients and records the calls.
class FakeBinding : public SdrHardwareAbstract
{
    Q_OBJECT
public:
    FakeBinding(const QString& serial, QVector<float> rates = {48000.0f, 96000.0f}, bool transceiver = false)
        : m_serial(serial), m_rates(std::move(rates)), m_transceiver(transceiver)
    {
    }
    bool addChannel(int value, ClientAbstract* client) override
    {
        QMutexLocker lock(&m_lock);
        // Every attempt is recorded with its value, refused ones too. A client is admitted while
        // fewer than capacity are held: with capacity 1, the second add returns false.
        calls << QStringLiteral("add %1").arg(value);
        if (m_clients.size() >= capacity)
            return false;
        m_clients << client;
        return true;
    }
    bool removeChannel(ClientAbstract* client) override
    {
        QMutexLocker lock(&m_lock);
        // Removing a client that is not held returns false and records nothing.
        if (!m_clients.removeOne(client))
            return false;
        calls << QStringLiteral("remove");
        return true;
    }
    QString serial() const override { return m_serial; }
    void setStop() override {}
    QString model() const override { return QStringLiteral("Fake"); }
    QString address() const override { return QStringLiteral("127.0.0.1"); }
    quint16 port() const override { return 1; }
    quint32 ipMaster() const override { return 0; }
    bool isHasMaster() const override { return false; }
    AccessType accessType() const override { return Device; }
    quint8 clientCount() const override
    {
        QMutexLocker lock(&m_lock);
        // The client count is narrowed to 8 bits.
        return static_cast<quint8>(m_clients.size());
    }
    bool isTransceiver() const override { return m_transceiver; }
    QVector<float> sampleRates() const override { return m_rates; }
    QVector<int> preampList() const override { return {}; }

    QStringList callList() const
    {
        QMutexLocker lock(&m_lock);
        return calls;
    }

    std::atomic<int> capacity{1};

private:
    mutable QMutex m_lock;
    QStringList calls;
    QList<ClientAbstract*> m_clients;
    QString m_serial;
    QVector<float> m_rates;
    bool m_transceiver;
};

class FakeControl : public ControlAbstract
{
    Q_OBJECT
public:
    void addClient(qintptr) override {}
    void setStart() override {}
    bool setStop() override { return true; }
    QString devicesList(SdrHardwareAbstract::AccessType) const override
    {
        QMutexLocker lock(&m_lock);
        return list;
    }
    QList<SdrHardwareAbstract*> sdrHardware() override
    {
        // Returns a copy of the binding list under the lock, since setBindings may replace it from
        // another thread.
        QMutexLocker lock(&m_lock);
        return bindings;
    }
    void setBindings(QList<SdrHardwareAbstract*> b)
    {
        QMutexLocker lock(&m_lock);
        bindings = std::move(b);
    }
    void setList(const QString& text)
    {
        QMutexLocker lock(&m_lock);
        list = text;
    }

private:
    mutable QMutex m_lock;
    QString list;
    QList<SdrHardwareAbstract*> bindings;
};

class FakeBridge : public BridgeAbstract
{
    Q_OBJECT
public:
    GuiManagerAbstract* guiManager() override { return &guis; }
    DeviceManagerAbstract* deviceManager() override { return nullptr; }
    CodecManagerAbstract* codecManager() override { return &codecs; }
    NetworkManagerAbstract* networkManager() override { return nullptr; }
    DspManagerAbstract* dspManager() override { return &dsp; }
    SettingsAbstract* settings() override { return nullptr; }
    ControlAbstract* control() override { return &controlObject; }
    void setQuitApp() override {}

    // Held by value, so the managers and the control live exactly as long as the bridge.
    FakeGuiManager guis;
    FakeCodecManager codecs;
    FakeDspManager dsp;
    FakeControl controlObject;
};

// A listener that hands out the accepted descriptor instead of making a socket: to
// onDescriptor when set (a client pool's addClient), else into the list.
class DescriptorServer : public QTcpServer
{
    Q_OBJECT
public:
    QList<qintptr> descriptors;
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Nothing here wraps the descriptor in a socket, so the callback or the list is its only
        // holder.
        if (onDescriptor)
            onDescriptor(descriptor);
        else
            descriptors << descriptor;
    }
};

#endif // CLIENTFAKES_H
