/*
 * Gives recording implementations of a device binding's driver, device info, driver family and DSP
 * engine factory. Every call appends a line to one mutex-guarded Journal, so tests can check the
 * order of calls across driver and engine, even from other threads. SpecFamily builds SpecRecord
 * entries from DeviceSpec values and creates a RecDriver for one of them. EngineFactory creates
 * RecEngine objects parented to itself. Global atomic counters follow how many drivers and engines
 * are alive. Hooks and flags let a test make open or start fail, or run code inside start, setTx
 * and setCwKeyer.
 */
#ifndef BINDINGFAKES_H
#define BINDINGFAKES_H

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

#include "dspabstract.h"
#include "sdrdeviceabstract.h"
#include "sdrdeviceinfoabstract.h"
#include "sdrdriverabstract.h"
#include "sondrelabstract.h"

// Stand-ins for a device binding's driver and DSP engine. Both write every call into
// one shared, thread-safe journal, so that tests can check the order across the two;
// live objects are counted so that tests can see nothing is left behind.

class Journal
{
public:
    // Callable from any thread; each line is appended under the lock, so concurrent writers never
    // interleave within the list.
    void add(const QString& line)
    {
        QMutexLocker lock(&m_lock);
        m_lines << line;
    }
    // Returns a copy taken under the lock, so a caller can iterate while other threads keep
    // adding.
    QStringList lines() const
    {
        QMutexLocker lock(&m_lock);
        return m_lines;
    }
    // Empties the journal and returns its lines in one locked step. A test can then check only the
    // calls made since the previous take without losing a line written in between.
    QStringList take()
    {
        QMutexLocker lock(&m_lock);
        QStringList out;
        out.swap(m_lines);
        return out;
    }
    // Filters the copy from lines(), so the lock is not held while matching, and journal order is
    // kept.
    QStringList starting(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : lines()) {
            if (line.startsWith(prefix))
                out << line;
        }
        return out;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable QMutex m_lock;
    QStringList m_lines;
};

// By default this describes a receiver with two receivers, two sample rates and four preamp steps.
// Tests change single fields to vary what a family lists.
struct DeviceSpec {
    QString model = QStringLiteral("Pimbrel");
    QString serial = QStringLiteral("P1");
    SdrDeviceInfoAbstract::Type type = SdrDeviceInfoAbstract::Receiver;
    QString address = QStringLiteral("10.0.0.7");
    quint16 port = 50001;
    int receivers = 2;
    QVector<float> rates = {48000.0f, 96000.0f};
    QVector<int> preamps = {-20, -10, 0, 10};
};

// Answers every info query from its own copy of the spec. The spec is public so that
// SpecFamily::create can hand it to the new driver.
class SpecRecord : public SdrDeviceInfoAbstract
{
    Q_OBJECT
public:
    explicit SpecRecord(DeviceSpec spec, QObject* parent = nullptr) : SdrDeviceInfoAbstract(parent), spec(std::move(spec)) {}
    QString model() const override { return spec.model; }
    Type type() const override { return spec.type; }
    QString serial() const override { return spec.serial; }
    QHostAddress address() const override { return QHostAddress(spec.address); }
    quint16 port() const override { return spec.port; }
    int rxCount() const override { return spec.receivers; }
    QVector<float> sampleRates() const override { return spec.rates; }
    QVector<int> preampList() const override { return spec.preamps; }
    DeviceSpec spec;
};

// These are function-local statics in inline functions, so every file including this header shares
// one counter. They are atomic because objects may be made or destroyed on other threads. The
// constructors add one and the destructors subtract one, so zero means nothing is left alive.
inline std::atomic<int>& liveDrivers()
{
    static std::atomic<int> count{0};
    return count;
}

inline std::atomic<int>& liveEngines()
{
    static std::atomic<int> count{0};
    return count;
}

class RecDriver : public SdrDriverAbstract
{
    Q_OBJECT
public:
    // The info record is a QObject child of the driver and is deleted with it. The journal is held
    // by reference and must outlive the driver.
    RecDriver(const DeviceSpec& spec, Journal& journal) : m_info(new SpecRecord(spec, this)), m_journal(journal)
    {
        ++liveDrivers();
    }
    // Journaled last, so tests can check that destruction follows close and stop.
    ~RecDriver() override
    {
        --liveDrivers();
        m_journal.add(QStringLiteral("driver destroyed"));
    }

    // The attempt is journaled even when openWorks makes it fail.
    bool open() override
    {
        m_journal.add(QStringLiteral("driver open"));
        m_open = openWorks;
        return m_open;
    }
    bool isOpen() const override { return m_open; }
    void close() override
    {
        m_journal.add(QStringLiteral("driver close"));
        m_open = false;
    }
    void setDsp(SondrelAbstract&) override { m_journal.add(QStringLiteral("driver setDsp")); }
    // The journal line comes first, then the hook, and only after the hook returns does startWorks
    // decide the state. While the hook runs, isStart() still reports the previous value.
    void start(int rate, int receivers) override
    {
        m_journal.add(QStringLiteral("driver start %1 %2").arg(rate).arg(receivers));
        if (duringStart)
            duringStart();
        m_started = startWorks;
    }
    bool isStart() const override { return m_started; }
    void stop() override
    {
        m_journal.add(QStringLiteral("driver stop"));
        m_started = false;
    }
    // Compact JSON keeps the line on one line. QJsonObject keeps its keys sorted, so the text does
    // not depend on insertion order.
    void setParam(const QJsonObject& param) override
    {
        m_journal.add(QStringLiteral("driver setParam ")
            + QString::fromUtf8(QJsonDocument(param).toJson(QJsonDocument::Compact)));
    }
    // Always returns two oscillator frequencies keyed by receiver index, and journals the read
    // itself.
    QJsonObject param() const override
    {
        m_journal.add(QStringLiteral("driver param"));
        return QJsonObject{{QStringLiteral("osc"), QJsonObject{{"0", 7100000.0}, {"1", 14100000.0}}}};
    }
    void setCwParam(const CwParam& p) override
    {
        m_journal.add(QStringLiteral("driver setCwParam %1 %2 %3 %4 %5 %6 %7 %8 %9")
                          .arg(p.enable)
                          .arg(p.breakIn)
                          .arg(p.breakInTimeout)
                          .arg(p.iambic)
                          .arg(p.reversePaddle)
                          .arg(p.wpm)
                          .arg(p.pitch)
                          .arg(p.front)
                          .arg(p.width));
    }
    SdrDeviceInfoAbstract* info() const override { return m_info; }
    // The frequency is written with one decimal. The hook runs after the line is journaled and
    // before true is returned, so a nested loop inside it sees the call already recorded.
    bool setTx(quint8 tx, bool on, double freq) override
    {
        m_journal.add(QStringLiteral("driver setTx %1 %2 %3").arg(tx).arg(on).arg(freq, 0, 'f', 1));
        if (duringTx)
            duringTx();
        return true;
    }
    bool setTxTone(quint8 tx, bool on, double freq) override
    {
        m_journal.add(QStringLiteral("driver setTxTone %1 %2 %3").arg(tx).arg(on).arg(freq, 0, 'f', 1));
        return true;
    }
    void setDrive(quint8 tx, float level) override
    {
        m_journal.add(QStringLiteral("driver setDrive %1 %2").arg(tx).arg(double(level)));
    }
    void setCwKeyer(bool key) override
    {
        m_journal.add(QStringLiteral("driver setCwKeyer %1").arg(key));
        if (duringKeyer)
            duringKeyer();
    }
    void setCwDashDot(bool dash, bool dot) override
    {
        m_journal.add(QStringLiteral("driver setCwDashDot %1 %2").arg(dash).arg(dot));
    }

    void emitStopped() { emit stoped(); }
    // Emits power, SWR, temperature and voltage, in that order.
    void emitTelemetry(float power, float swr, float temp, float volts)
    {
        emit txPowerChanged(power);
        emit txSwrChanged(swr);
        emit sdrTempChanged(temp);
        emit sdrSupplyVoltage(volts);
    }

    bool openWorks = true;
    bool startWorks = true;
    // Runs inside start(), e.g. to hold it while a test looks at the main thread.
    std::function<void()> duringStart;
    // Runs inside setTx(), e.g. a nested event loop as a transceiver's wait for its answer.
    std::function<void()> duringTx;
    // Runs inside setCwKeyer(), e.g. a nested event loop as a transceiver's wait.
    std::function<void()> duringKeyer;

private:
    SpecRecord* m_info;
    Journal& m_journal;
    bool m_open = false;
    // Atomic because isStart() may be read from another thread while start() blocks in its hook.
    std::atomic<bool> m_started{false};
};

class RecEngine : public SondrelAbstract
{
    Q_OBJECT
public:
    explicit RecEngine(Journal& journal, QObject* parent = nullptr) : SondrelAbstract(parent), m_journal(journal)
    {
        ++liveEngines();
    }
    ~RecEngine() override
    {
        --liveEngines();
        m_journal.add(QStringLiteral("engine destroyed"));
    }

    void setNoiseBlancer(bool enable, int receiver) override
    {
        m_journal.add(QStringLiteral("engine setNoiseBlancer %1 %2").arg(enable).arg(receiver));
    }
    void setReceivers(int count) override
    {
        m_journal.add(QStringLiteral("engine setReceivers %1").arg(count));
        m_receivers = count;
    }
    int receivers() const override { return m_receivers; }
    void setTransmitters(int count) override { m_journal.add(QStringLiteral("engine setTransmitters %1").arg(count)); }
    int transmitters() const override { return 1; }
    // Opening is not journaled. close() journals every call but returns true only for the first
    // close after an open, since exchange clears the flag.
    void open() override { m_open = true; }
    bool close() override
    {
        m_journal.add(QStringLiteral("engine close"));
        return m_open.exchange(false);
    }
    bool isOpen() const override { return m_open; }
    void addChannel(DspChannelAbstract*, int receiver) override
    {
        m_journal.add(QStringLiteral("engine addChannel %1").arg(receiver));
    }
    bool removeChannel(DspChannelAbstract*) override
    {
        m_journal.add(QStringLiteral("engine removeChannel"));
        return true;
    }
    // One rate is kept for all receiver indices, stored atomically for readers on other threads.
    void setSrcSampleRate(int, Real rate) override { m_rate = rate; }
    Real srcSampleRate(int) const override { return m_rate; }
    void setDstSampleRate(int, Real) override {}
    Real dstSampleRate(int) const override { return 48000; }
    void setTxSampleRate(Real) override {}
    Real txSampleRate() const override { return 48000; }
    void setSpectrumSize(int size) override { m_journal.add(QStringLiteral("engine setSpectrumSize %1").arg(size)); }
    // Reports 16384 whatever setSpectrumSize was given.
    int spectrumSize() const override { return 16384; }
    void setCwPitch(Real pitch) override { m_journal.add(QStringLiteral("engine setCwPitch %1").arg(pitch)); }
    // Counts reads for tests on other threads and fills the whole requested length with -50.
    void readSpectrumRx(int receiver, float* data, int length) override
    {
        ++spectraRead;
        m_journal.add(QStringLiteral("engine readSpectrumRx %1 %2").arg(receiver).arg(length));
        std::fill(data, data + length, -50.0f);
    }
    void readSpectrumTx(int, float*, int) override {}
    void readSpectrumBx(int, float*, int) override {}
    // Processing reports success only while the engine is open.
    bool callbackRx(Complex*, Complex*, int, int) override { return m_open; }
    bool callbackTx(Complex*, Complex*, int, int) override { return m_open; }
    bool callbackBs(Complex*, int, int) override { return false; }

    void emitSpectrum(int receiver) { emit spectrumRxChanged(receiver); }

    std::atomic<int> spectraRead{0};
    std::atomic<Real> m_rate{0.0};

private:
    Journal& m_journal;
    std::atomic<bool> m_open{false};
    std::atomic<int> m_receivers{0};
};

// A driver plug-in's family: lists the given devices; drivers for its model.
class SpecFamily : public SdrDeviceAbstract
{
    Q_OBJECT
public:
    SpecFamily(QList<DeviceSpec> devices, Journal& journal) : devices(std::move(devices)), m_journal(journal) {}
    // Records have no parent, so the family deletes them itself.
    ~SpecFamily() override { qDeleteAll(m_records); }
    // Each search deletes the previous records, so pointers from an earlier deviceList() are
    // invalid afterwards. Searches are counted.
    void searchAll() override
    {
        ++searches;
        qDeleteAll(m_records);
        m_records.clear();
        for (const DeviceSpec& spec : devices)
            m_records.append(new SpecRecord(spec));
    }
    QList<SdrDeviceInfoAbstract*> deviceList() const override { return m_records; }
    // Rejects null and any record whose model is Unknown.
    bool check(SdrDeviceInfoAbstract* info) override { return info && info->model() != QLatin1String("Unknown"); }
    // The static cast relies on info being a record this family made. The new driver gets a copy
    // of the spec and shares the journal.
    SdrDriverAbstract* create(SdrDeviceInfoAbstract* info) override
    {
        auto record = static_cast<SpecRecord*>(info);
        m_journal.add(QStringLiteral("family create ") + record->serial());
        return new RecDriver(record->spec, m_journal);
    }

    // Public so a test can change what the next searchAll() lists.
    QList<DeviceSpec> devices;
    std::atomic<int> searches{0};

private:
    Journal& m_journal;
    QList<SdrDeviceInfoAbstract*> m_records;
};

// A DSP plug-in's factory: a new engine (its child) per request, channels from `channels`.
class EngineFactory : public DspAbstract
{
    Q_OBJECT
public:
    explicit EngineFactory(Journal& journal) : m_journal(journal) {}
    // Returns null while withEngines is false. Otherwise each engine is the factory's child and
    // goes with it unless deleted before.
    SondrelAbstract* create() override
    {
        if (!withEngines)
            return nullptr;
        return new RecEngine(m_journal, this);
    }
    // Without a makeChannel function, no channel is made and null is returned.
    DspChannelAbstract* createChannel() override { return makeChannel ? makeChannel() : nullptr; }

    bool withEngines = true;
    std::function<DspChannelAbstract*()> makeChannel;

private:
    Journal& m_journal;
};

#endif // BINDINGFAKES_H
