/*
 * Supplies stub device, driver, DSP engine, channel, codec and GUI implementations, registers them
 * with the host through the bridge, and stores what the host reports back in the settings store
 * under "roundtrip". Each stub returns fixed values or echoes its inputs into a JSON parameter
 * object, so the host can check which method was reached. initialize must run first: it creates
 * and registers the objects, queries the host services and writes the report. finalize unregisters
 * the objects in the same order and syncs settings. The destructor deletes the family, codec and
 * GUI objects.
 */
#include "roundtripinterface.h"

#include <QJsonArray>

#include "bridgeabstract.h"
#include "clientabstract.h"
#include "codecabstract.h"
#include "codeccoreabstract.h"
#include "codecinfo.h"
#include "codecmanagerabstract.h"
#include "controlabstract.h"
#include "devicemanagerabstract.h"
#include "dspabstract.h"
#include "dspchannelabstract.h"
#include "dspmanagerabstract.h"
#include "guiabstract.h"
#include "guimanagerabstract.h"
#include "networkmanagerabstract.h"
#include "sdrdeviceabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sdrhardwareabstract.h"
#include "settingsabstract.h"
#include "smartbufferevent.h"
#include "sondrelabstract.h"

// Every value below is distinct so that a call landing in the wrong slot of a virtual
// table shows up as a wrong value on the host side.

namespace {

// The model string is what Family::check matches, so only this info yields a driver.
class Info : public SdrDeviceInfoAbstract
{
public:
    QString model() const override { return "RoundTrip"; }
    Type type() const override { return Transceiver; }
    QString serial() const override { return "RT-0001"; }
    QHostAddress address() const override { return QHostAddress("127.0.0.7"); }
    quint16 port() const override { return 50001; }
    int rxCount() const override { return 2; }
    QVector<float> sampleRates() const override { return {48000.f, 96000.f}; }
    QVector<int> preampList() const override { return {-20, 0, 10}; }
};

class Driver : public SdrDriverAbstract
{
public:
    // The Info is parented to the driver and is destroyed with it.
    explicit Driver(QObject* parent) : SdrDriverAbstract(parent), m_info(new Info) { m_info->setParent(this); }
    // open succeeds only after setDsp has supplied an engine, because start calls into it without
    // checking.
    bool open() override { return m_open = (m_dsp != nullptr); }
    bool isOpen() const override { return m_open; }
    void close() override { m_open = false; }
    void setDsp(SondrelAbstract& dsp) override { m_dsp = &dsp; }
    // rate is used as an index into sampleRates, not as a rate: rate 1 gives setSrcSampleRate(-1,
    // 96000), and an index out of range gives 0.
    void start(int rate, int receivers) override
    {
        m_started = true;
        m_param["start"] = QJsonArray{rate, receivers};
        m_dsp->setSrcSampleRate(-1, m_info->sampleRates().value(rate));
        m_dsp->open();
    }
    bool isStart() const override { return m_started; }
    void stop() override { m_started = false; }
    void setParam(const QJsonObject& param) override { m_param["last"] = param; }
    QJsonObject param() const override { return m_param; }
    void setCwParam(const SdrDriverAbstract::CwParam& p) override
    {
        // The booleans come first, then the numeric fields as ints, in a fixed order the host
        // reads by position.
        m_param["cw"] = QJsonArray{p.enable, p.breakIn, p.iambic, p.reversePaddle, int(p.breakInTimeout),
                                   int(p.wpm), int(p.pitch), int(p.front), int(p.width)};
    }
    SdrDeviceInfoAbstract* info() const override { return m_info; }
    bool setTx(quint8 tx, bool on, double freq) override
    {
        m_param["tx"] = QJsonArray{tx, on, freq};
        // Every setTx call also emits these fixed power and SWR readings.
        emit txPowerChanged(12.5f);
        emit txSwrChanged(1.5f);
        return true;
    }
    bool setTxTone(quint8 tx, bool on, double freq) override
    {
        m_param["tone"] = QJsonArray{tx, on, freq};
        // The result follows on, so the host sees success only when switching the tone on.
        return on;
    }
    void setDrive(quint8 tx, float level) override { m_param["drive"] = QJsonArray{tx, double(level)}; }
    void setCwKeyer(bool key) override { m_param["key"] = key; }
    void setCwDashDot(bool dash, bool dot) override { m_param["dashdot"] = QJsonArray{dash, dot}; }

private:
    Info* m_info;
    SondrelAbstract* m_dsp = nullptr;
    bool m_open = false;
    bool m_started = false;
    QJsonObject m_param;
};

class Family : public SdrDeviceAbstract
{
public:
    // The Info is created once; before the first search deviceList is empty, and afterwards it
    // always holds the same single entry.
    void searchAll() override
    {
        if (!m_info)
            m_info.reset(new Info);
    }
    QList<SdrDeviceInfoAbstract*> deviceList() const override
    {
        return m_info ? QList<SdrDeviceInfoAbstract*>{m_info.get()} : QList<SdrDeviceInfoAbstract*>{};
    }
    bool check(SdrDeviceInfoAbstract* info) override { return info && info->model() == "RoundTrip"; }
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override
    {
        // The driver has no parent, so the caller owns it.
        return check(info) ? new Driver(nullptr) : nullptr;
    }

private:
    std::unique_ptr<Info> m_info;
};

class Channel : public DspChannelAbstract
{
public:
    // The source ring holds 1024 items and the IQ ring 4096. The destination ring is not owned;
    // the host sets it.
    Channel() : m_src(1024), m_iq(std::make_shared<SmartBufferEvent>(4096)) {}
    void open(ClientAbstract* client) override { m_client = client; }
    void close() override { m_client = nullptr; }
    bool isOpen() override { return m_client != nullptr; }
    RingBuffer<Complex>* srcBuffer() override { return &m_src; }
    SmartBufferEvent* dstBuffer() override { return m_dst; }
    std::shared_ptr<SmartBufferEvent> iqBuffer() override { return m_iq; }
    void setDstBuffer(SmartBufferEvent* buffer) override { m_dst = buffer; }
    // Writes and clears do nothing until setDstBuffer has supplied a ring.
    void writeToDst(Complex* data, uint count) override
    {
        if (m_dst)
            m_dst->write(data, count);
    }
    void clearTx() override
    {
        if (m_dst)
            m_dst->clear();
    }
    void setTxBuffering(ushort ms) override { m_txBuffering = ms; }
    void setSrcSampleRate(Real rate) override { m_src_rate = rate; }
    Real srcSampleRate() const override { return m_src_rate; }
    void setDstSampleRate(Real rate) override { m_dst_rate = rate; }
    Real dstSampleRate() const override { return m_dst_rate; }
    void setTxSampleRate(Real rate) override { m_tx_rate = rate; }
    Real txSampleRate() const override { return m_tx_rate; }
    void setModulation(Modulation m) override { m_mod = m; }
    Modulation modulation() const override { return m_mod; }
    void setAgcGainMinimum(Real g) override { m_agcMin = g; }
    Real agcGainMinimum() const override { return m_agcMin; }
    void setAgcGainMaximum(Real g) override { m_agcMax = g; }
    Real agcGainMaximum() const override { return m_agcMax; }
    void setAgcEnable(bool e) override { m_agc = e; }
    bool agcEnable() override { return m_agc; }
    void setAgcMode(AgcMode m) override { m_agcMode = m; }
    AgcMode agcMode() const override { return m_agcMode; }
    void setAnfEnable(bool e) override { m_anf = e; }
    bool anfEnable() override { return m_anf; }
    void setVolume(Real v) override { m_volume = v; }
    Real volume() override { return m_volume; }
    void setHeterodyne(Real f) override { m_het = f; }
    Real heterodyne() override { return m_het; }
    void setFilter(Real low, Real high) override
    {
        m_low = low;
        m_high = high;
    }
    Real filterLow() const override { return m_low; }
    Real filterHigh() const override { return m_high; }
    void setCwPitch(Real p) override { m_pitch = p; }
    Real cwPitch() const override { return m_pitch; }
    void process() override
    {
        // Echo whatever the source ring holds as audio, then report a level.
        Complex block[64];
        // At most 64 items are taken per call; an empty ring or no client skips the whole report.
        unsigned int n = std::min(64u, m_src.readCount());
        if (m_client && n > 0 && m_src.read(block, n)) {
            m_client->setAudio(block, int(n));
            m_client->setSmeter(-73.0);
            // The message carries the last setTxBuffering value in milliseconds, so the host can
            // check that it arrived.
            m_client->writeMessage(QStringLiteral("txbuf:%1;").arg(m_txBuffering));
            float spectrum[3] = {1.f, 2.f, 3.f};
            m_client->setSpectrumRx(spectrum, 3);
        }
    }

private:
    RingBuffer<Complex> m_src;
    std::shared_ptr<SmartBufferEvent> m_iq;
    SmartBufferEvent* m_dst = nullptr;
    ClientAbstract* m_client = nullptr;
    ushort m_txBuffering = 0;
    Real m_src_rate = 0, m_dst_rate = 0, m_tx_rate = 0, m_agcMin = 0, m_agcMax = 0, m_volume = 0, m_het = 0,
         m_low = 0, m_high = 0, m_pitch = 0;
    Modulation m_mod = AM;
    AgcMode m_agcMode = Off;
    bool m_agc = false, m_anf = false;
};

class Engine : public SondrelAbstract
{
public:
    explicit Engine(QObject* parent) : SondrelAbstract(parent) {}
    // An enabled blanker stores receiver + 100 (receiver 0 gives 100); disabling stores -1.
    void setNoiseBlancer(bool enable, int receiver) override { m_nb = enable ? receiver + 100 : -1; }
    void setReceivers(int count) override { m_receivers = count; }
    int receivers() const override { return m_receivers; }
    void setTransmitters(int count) override { m_transmitters = count; }
    int transmitters() const override { return m_transmitters; }
    void open() override { m_open = true; }
    bool close() override
    {
        // close returns whether the engine was open, so a second close returns false.
        bool was = m_open;
        m_open = false;
        return was;
    }
    bool isOpen() const override { return m_open; }
    void addChannel(DspChannelAbstract* channel, int receiver) override
    {
        // Only one channel is held; adding another replaces it.
        m_channel = channel;
        m_channelReceiver = receiver;
    }
    bool removeChannel(DspChannelAbstract* channel) override
    {
        // The slot is cleared even when a different channel is passed; the result says only
        // whether it matched.
        bool had = channel == m_channel;
        m_channel = nullptr;
        return had;
    }
    // Set and get use different offsets: setting 48000 for receiver 1 stores 48001, and
    // srcSampleRate(1) then returns 49001.
    void setSrcSampleRate(int receiver, Real rate) override { m_src = rate + receiver; }
    Real srcSampleRate(int receiver) const override { return m_src + receiver * 1000; }
    // Setting 96000 for receiver 2 stores 95998, and every receiver reads that value back.
    void setDstSampleRate(int receiver, Real rate) override { m_dst = rate - receiver; }
    Real dstSampleRate(int) const override { return m_dst; }
    void setTxSampleRate(Real rate) override { m_tx = rate; }
    Real txSampleRate() const override { return m_tx; }
    void setSpectrumSize(int size) override { m_spectrum = size; }
    int spectrumSize() const override { return m_spectrum; }
    void setCwPitch(Real pitch) override { m_pitch = pitch; }
    void readSpectrumRx(int receiver, float* data, int length) override
    {
        // Receiver 1 with length 3 gives 10, 11, 12; the signal is emitted after the fill.
        for (int i = 0; i < length; ++i)
            data[i] = float(receiver * 10 + i);
        emit spectrumRxChanged(receiver);
    }
    void readSpectrumTx(int, float*, int) override {}
    void readSpectrumBx(int, float*, int) override {}
    bool callbackRx(Complex* in, Complex*, int count, int receiver) override
    {
        // Samples are forwarded only while open and only for the receiver the channel was added
        // with; the result is whether the ring accepted the whole block.
        if (!m_open || !m_channel || receiver != m_channelReceiver)
            return false;
        return m_channel->srcBuffer()->write(in, unsigned(count));
    }
    bool callbackTx(Complex*, Complex* out, int count, int transmitter) override
    {
        // Each output sample is (transmitter, index); the result reports whether the engine is
        // open.
        for (int i = 0; i < count; ++i)
            out[i] = Complex{double(transmitter), double(i)};
        return m_open;
    }
    bool callbackBs(Complex*, int, int) override { return false; }
    // This is a plain member, not an override; it returns the last setCwPitch value.
    Real pitch() const { return m_pitch; }

private:
    int m_nb = -1, m_receivers = 0, m_transmitters = 0, m_spectrum = 0, m_channelReceiver = -1;
    bool m_open = false;
    Real m_src = 0, m_dst = 0, m_tx = 0, m_pitch = 0;
    DspChannelAbstract* m_channel = nullptr;
};

class Dsp : public DspAbstract
{
public:
    // The engine is parented to this Dsp object.
    SondrelAbstract* create() override { return new Engine(this); }
    // The channel has no parent; the caller owns it, as initialize shows by deleting the one it
    // receives.
    DspChannelAbstract* createChannel() override { return new Channel; }
};

class Core : public CodecCoreAbstract
{
public:
    explicit Core(QObject* parent) : CodecCoreAbstract(parent) {}
    void setEnable(bool enable) override { m_enable = enable; }
    bool enable() const override { return m_enable; }
    // The tag tells the two encode paths apart: a sample with re 5 becomes byte 6 through
    // process32f and 7 through process16s.
    bool process32f(Complex* src, quint8* dst, int len, int& outLen) override { return pack(src, dst, len, outLen, 1); }
    // Both decoders share unpack, which turns byte b into (b, -b) and reports failure for a zero
    // length.
    bool decode32f(quint8* src, Complex* dst, int len, int& outLen) override { return unpack(src, dst, len, outLen); }
    bool process16s(Complex* src, quint8* dst, int len, int& outLen) override { return pack(src, dst, len, outLen, 2); }
    bool decode16s(quint8* src, Complex* dst, int len, int& outLen) override { return unpack(src, dst, len, outLen); }
    void setParam(const QJsonObject& param) override { m_param = param; }
    QJsonObject param() const override { return m_param; }

private:
    static bool pack(Complex* src, quint8* dst, int len, int& outLen, int tag)
    {
        for (int i = 0; i < len; ++i)
            dst[i] = quint8(int(src[i].re) + tag);
        outLen = len;
        return true;
    }
    static bool unpack(quint8* src, Complex* dst, int len, int& outLen)
    {
        for (int i = 0; i < len; ++i)
            dst[i] = Complex{double(src[i]), -double(src[i])};
        outLen = len;
        return len > 0;
    }
    bool m_enable = false;
    QJsonObject m_param;
};

class Codec : public CodecAbstract
{
public:
    // The codec info is parented to the codec.
    Codec() : m_info(new CodecInfo("RoundTripCodec", CodecInfoAbstract::Lossless, this)) {}
    CodecInfoAbstract* info() const override { return m_info; }
    CodecCoreAbstract* create(QObject* parent) override { return new Core(parent); }
    bool check(CodecInfoAbstract* info) override
    {
        // A codec matches only when both the name and the type equal its own.
        return info && info->name() == m_info->name() && info->type() == m_info->type();
    }

private:
    CodecInfo* m_info;
};

// show() asks the host to start and to search and reports the host's answers through
// the settings store, where the test reads them.
class Gui : public GuiAbstract
{
public:
    explicit Gui(BridgeAbstract* bridge) : m_bridge(bridge) {}
    void show() override
    {
        // The signals' return values carry the host's answers; started and stopped both use port
        // 5050.
        const bool started = emit stateChanged(true, 5050);
        const QList<SdrDeviceInfoAbstract*> found = emit searchChanged();
        const bool stopped = emit stateChanged(false, 5050);
        QJsonArray serials;
        for (SdrDeviceInfoAbstract* info : found)
            serials.append(info->serial());
        // The existing "roundtrip" object is read first, so the keys written by initialize are
        // kept alongside the new ones.
        QJsonObject report = m_bridge->settings()->settings("roundtrip");
        report["started"] = started;
        report["stopped"] = stopped;
        report["found"] = serials;
        m_bridge->settings()->setSettings("roundtrip", report);
    }
    // hide asks the host to quit through quitChanged.
    void hide() override { emit quitChanged(); }
    void close() override {}
    int threadNum() const override { return 6; }
    uint centralFreq() const override { return 14074000u; }

private:
    BridgeAbstract* m_bridge;
};

} // namespace

RoundTripInterface::RoundTripInterface() = default;

RoundTripInterface::~RoundTripInterface()
{
    // Only these three raw objects are deleted here; m_dsp is released through its shared_ptr.
    delete m_family;
    delete m_codec;
    delete m_gui;
}

void RoundTripInterface::initialize(BridgeAbstract& bridge)
{
    // The bridge is kept so that finalize can unregister everything.
    m_bridge = &bridge;
    auto* family = new Family;
    auto* codec = new Codec;
    auto* gui = new Gui(&bridge);
    m_family = family;
    m_codec = codec;
    m_gui = gui;
    // The Dsp is held by a shared_ptr because addDsp and removeDsp take one.
    m_dsp = std::make_shared<Dsp>();

    // Registration comes before the queries below, so their answers can include what was just
    // added.
    bridge.deviceManager()->addDevice(family);
    bridge.dspManager()->addDsp(m_dsp);
    bridge.codecManager()->addCodec(codec);
    bridge.guiManager()->addGui(gui);

    // Host services answer through the bridge; everything learnt goes back through the
    // settings store.
    QJsonObject report;
    report["threadNum"] = bridge.guiManager()->threadNum();
    // The frequency is stored as a double because JSON numbers are doubles; 14074000 fits exactly.
    report["centralFreq"] = double(bridge.guiManager()->centralFreq());
    report["listening"] = bridge.networkManager()->isOpen();
    report["opened"] = bridge.networkManager()->setOpen(6060);
    report["devicesList"] = bridge.control()->devicesList(SdrHardwareAbstract::Device);
    report["codecs"] = bridge.codecManager()->codecs().size();
    QJsonArray hardware;
    for (SdrHardwareAbstract* hw : bridge.control()->sdrHardware()) {
        // Each hardware entry is a positional array; preampList().value(1) gives the second preamp
        // value, or 0 if there are fewer than two.
        hardware.append(QJsonArray{hw->serial(), hw->model(), hw->address(), int(hw->port()),
                                   double(hw->ipMaster()), hw->isHasMaster(), int(hw->accessType()),
                                   int(hw->clientCount()), hw->isTransceiver(), hw->sampleRates().size(),
                                   hw->preampList().value(1)});
    }
    report["hardware"] = hardware;
    // The channel is probed only for its modulation and then deleted, because the caller owns it.
    if (DspChannelAbstract* channel = bridge.dspManager()->createDspChannel()) {
        report["channelFromManager"] = channel->modulation();
        delete channel;
    }
    // This report is later extended by Gui::show under the same key.
    bridge.settings()->setSettings("roundtrip", report);
    bridge.setDevicesName(QJsonObject{{"RT-0001", "Bench"}});
}

void RoundTripInterface::finalize()
{
    // Calling finalize before initialize, or a second time, does nothing.
    if (!m_bridge)
        return;
    // Objects are removed in the order they were added, cast to the interface types the managers
    // take.
    m_bridge->deviceManager()->removeDevice(static_cast<SdrDeviceAbstract*>(m_family));
    m_bridge->dspManager()->removeDsp(m_dsp);
    m_bridge->codecManager()->removeCodec(static_cast<CodecAbstract*>(m_codec));
    m_bridge->guiManager()->removeGui(static_cast<GuiAbstract*>(m_gui));
    // The sync comes after removal, so the store is flushed with the full report.
    m_bridge->settings()->sync();
    m_bridge = nullptr;
}
