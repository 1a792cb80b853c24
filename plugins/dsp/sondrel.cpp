#include "sondrel.h"

#include <QDebug>
#include <QMutexLocker>
#include <QSignalMapper>

#include <thread>

#include "dspchannelabstract.h"
#include "dspreceiver.h"
#include "dspspectrum.h"
#include "ringsizing.h"
#include "transmitbuffer.h"
#include "veclib.h"

namespace {

// Ends a rate-limited line: how many of its kind were not logged before it.
void noteHeld(QDebug line, int held)
{
    if (held > 0)
        line << "Not logged since the last report:" << held;
}

std::shared_ptr<TransmitBuffer> newTransmitBuffer(Real rate)
{
    return std::make_shared<TransmitBuffer>(static_cast<unsigned int>(int(rate * 2.0)));
}

} // namespace

Sondrel::Sondrel(QObject* parent)
    : SondrelAbstract(parent)
    , m_rxMapper(new QSignalMapper(this))
    , m_txMapper(new QSignalMapper(this))
    , m_bsMapper(new QSignalMapper(this))
{
    connect(m_rxMapper, &QSignalMapper::mappedInt, this, &SondrelAbstract::spectrumRxChanged);
    connect(m_txMapper, &QSignalMapper::mappedInt, this, &SondrelAbstract::spectrumTxChanged);
    connect(m_bsMapper, &QSignalMapper::mappedInt, this, &SondrelAbstract::spectrumBsChanged);
    // Input rings start small and get their full size when the engine first opens:
    // an engine exists for every device found, most of which never stream.
    m_inputs.append(new RingBufferEvent<Complex>(1u));
    m_txBuffers.append(newTransmitBuffer(m_txRate));
    m_blankers.resize(1);
}

Sondrel::~Sondrel()
{
    close();
    qDeleteAll(m_rxSpectra);
    qDeleteAll(m_txSpectra);
    qDeleteAll(m_receivers);
    qDeleteAll(m_inputs);
    // A channel still attached keeps its transmit buffer through its own share.
    m_txBuffers.clear();
}

void Sondrel::setNoiseBlancer(bool enable, int receiver)
{
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0 || receiver >= m_blankers.size()) {
        const int count = m_blankers.size();
        lock.unlock();
        qWarning() << Q_FUNC_INFO << "Error receiver value:" << receiver << "Max in class:" << count;
        return;
    }
    // Applied by the engine thread before its next block, never within one.
    m_blankers[receiver].requestEnable(enable);
}

void Sondrel::setReceivers(int count)
{
    if (m_open.load()) {
        qDebug() << Q_FUNC_INFO << __LINE__ << "(" << count << ") Can't set parameter when Sondrel running!";
        return;
    }
    if (count <= 0) {
        qDebug() << Q_FUNC_INFO << __LINE__ << "(" << count << ") Incorrect input parameter!";
        return;
    }
    QMutexLocker lock(&m_rxMutex);
    m_ready = false;

    m_blankers.resize(count);
    while (m_inputs.size() > count)
        delete m_inputs.takeLast();
    while (m_inputs.size() < count)
        m_inputs.append(new RingBufferEvent<Complex>(1u));

    m_srcRates.fill(1.0, count);
    m_dstRates.fill(48000.0, count);

    resizeSpectra(m_rxSpectra, m_rxMapper, count);

    while (m_receivers.size() > count)
        delete m_receivers.takeLast();
    while (m_receivers.size() < count)
        m_receivers.append(new DspReceiver);

    m_ready = true;
}

// Spectrum i maps to index i. Each spectrum is connected to its mapper once for its
// whole life, so a rebuild never doubles the signals of the spectra it keeps.
void Sondrel::resizeSpectra(QList<DspSpectrum*>& spectra, QSignalMapper* mapper, int count)
{
    for (DspSpectrum* spectrum : qAsConst(spectra))
        mapper->removeMappings(spectrum);
    while (spectra.size() > count)
        delete spectra.takeLast();
    while (spectra.size() < count) {
        DspSpectrum* spectrum = new DspSpectrum;
        // Made for every device found, most of which never stream, and transmit
        // spectra are never opened at all: storage only while open.
        spectrum->release();
        connect(spectrum, &DspSpectrum::readyRead, mapper, qOverload<>(&QSignalMapper::map));
        spectra.append(spectrum);
    }
    for (int i = 0; i < spectra.size(); ++i)
        mapper->setMapping(spectra.at(i), i);
}

int Sondrel::receivers() const
{
    QMutexLocker lock(&m_rxMutex);
    return m_rxSpectra.size();
}

void Sondrel::setTransmitters(int count)
{
    if (count < 1) {
        qDebug() << Q_FUNC_INFO << __LINE__ << "(" << count << ") Incorrect input parameter!";
        return;
    }
    QMutexLocker lock(&m_txMutex);
    resizeSpectra(m_txSpectra, m_txMapper, count);

    while (m_txBuffers.size() < count)
        m_txBuffers.append(newTransmitBuffer(m_txRate));
    // A buffer dropped here lives on while an attached channel still holds it.
    m_txBuffers.resize(count);
}

int Sondrel::transmitters() const
{
    QMutexLocker lock(&m_txMutex);
    return m_txSpectra.size();
}

void Sondrel::open()
{
    if (m_open.load())
        return;
    // Sized before callbackRx may write; rings that have their size keep their
    // contents.
    sizeRings(true);
    m_open = true;
    for (DspSpectrum* spectrum : qAsConst(m_rxSpectra))
        spectrum->open();
    for (int i = 0; i < m_receivers.size(); ++i)
        m_receivers.at(i)->open(RingSizing::forRate(m_srcRates.value(i)));
    start(QThread::HighPriority);
}

// While the device stops, its engine holds no more than a few small rings: a server
// with many devices that once streamed would otherwise keep them all at full size.
void Sondrel::sizeRings(bool open)
{
    QMutexLocker lock(&m_rxMutex);
    for (int i = 0; i < m_inputs.size(); ++i)
        m_inputs.at(i)->resize(open ? RingSizing::forRate(m_srcRates.value(i)) : 1u);
}

bool Sondrel::close()
{
    if (!m_open.load())
        return false;
    m_open = false;
    for (DspSpectrum* spectrum : qAsConst(m_rxSpectra))
        spectrum->close();
    for (DspReceiver* receiver : qAsConst(m_receivers))
        receiver->close();
    const bool ended = wait();
    // Only now is no thread left that writes into the receivers' rings or the
    // spectra.
    for (DspReceiver* receiver : qAsConst(m_receivers))
        receiver->release();
    for (DspSpectrum* spectrum : qAsConst(m_rxSpectra))
        spectrum->release();
    sizeRings(false);
    return ended;
}

bool Sondrel::isOpen() const
{
    return m_open.load();
}

void Sondrel::addChannel(DspChannelAbstract* channel, int receiver)
{
    if (!channel)
        return;
    DspReceiver* target = nullptr;
    Real src = 0.0, dst = 0.0;
    {
        QMutexLocker lock(&m_rxMutex);
        if (receiver < 0 || receiver >= m_receivers.size())
            return;
        target = m_receivers.at(receiver);
        src = m_srcRates.value(receiver);
        dst = m_dstRates.value(receiver);
    }
    std::shared_ptr<TransmitBuffer> buffer;
    Real tx = 0.0;
    {
        QMutexLocker lock(&m_txMutex);
        if (receiver >= m_txBuffers.size())
            return;
        buffer = m_txBuffers.at(receiver);
        tx = m_txRate;
    }
    // The channel sets itself up outside the engine's locks: that takes a while the
    // first time, and the drivers' callbacks must not wait for it.
    channel->setSrcSampleRate(src);
    channel->setDstSampleRate(dst);
    channel->setTxSampleRate(tx);
    {
        const unsigned int h = static_cast<unsigned int>(int(0.2 * tx));
        QMutexLocker guard(TransmitBuffer::guardOf(buffer.get()));
        buffer->setHysteresis(h);
        buffer->setThreshold(h);
    }
    channel->setDstBuffer(buffer.get());
    target->addChannel(channel);
}

bool Sondrel::removeChannel(DspChannelAbstract* channel)
{
    if (!channel)
        return false;
    QMutexLocker lock(&m_rxMutex);
    for (DspReceiver* receiver : qAsConst(m_receivers))
        if (receiver->removeChannel(channel))
            return true;
    return false;
}

void Sondrel::setSrcSampleRate(int receiver, Real rate)
{
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0)
        m_srcRates.fill(rate);
    else if (receiver < m_srcRates.size())
        m_srcRates[receiver] = rate;
}

Real Sondrel::srcSampleRate(int receiver) const
{
    QMutexLocker lock(&m_rxMutex);
    return m_srcRates.value(receiver, 0.0);
}

void Sondrel::setDstSampleRate(int receiver, Real rate)
{
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0)
        m_dstRates.fill(rate);
    else if (receiver < m_dstRates.size())
        m_dstRates[receiver] = rate;
}

Real Sondrel::dstSampleRate(int receiver) const
{
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0 || receiver >= m_rxSpectra.size())
        return 0.0;
    return m_dstRates.value(receiver, 0.0);
}

void Sondrel::setTxSampleRate(Real rate)
{
    QMutexLocker lock(&m_txMutex);
    m_txRate = rate;
}

Real Sondrel::txSampleRate() const
{
    QMutexLocker lock(&m_txMutex);
    return m_txRate;
}

void Sondrel::setSpectrumSize(int size)
{
    {
        QMutexLocker lock(&m_rxMutex);
        for (DspSpectrum* spectrum : qAsConst(m_rxSpectra))
            spectrum->setSize(size);
    }
    QMutexLocker lock(&m_txMutex);
    for (DspSpectrum* spectrum : qAsConst(m_txSpectra))
        spectrum->setSize(size);
}

int Sondrel::spectrumSize() const
{
    QMutexLocker lock(&m_rxMutex);
    return m_rxSpectra.isEmpty() ? 0 : m_rxSpectra.first()->size();
}

void Sondrel::setCwPitch(Real pitch)
{
    QMutexLocker lock(&m_rxMutex);
    for (DspReceiver* receiver : qAsConst(m_receivers))
        receiver->setCwPitch(pitch);
}

void Sondrel::readSpectrumRx(int receiver, float* data, int length)
{
    if (!m_open.load())
        return;
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0 || receiver >= m_rxSpectra.size())
        return;
    m_rxSpectra.at(receiver)->read(data, length);
}

void Sondrel::readSpectrumTx(int, float*, int)
{
    // Transmit spectra are never computed.
}

void Sondrel::readSpectrumBx(int, float*, int) {}

bool Sondrel::callbackRx(Complex* in, Complex*, int count, int receiver)
{
    if (!m_open.load())
        return false;
    if (!in && count > 0) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Incorrect input parameters!";
        return false;
    }
    QMutexLocker lock(&m_rxMutex);
    if (receiver < 0 || receiver >= m_inputs.size())
        return false;
    RingBufferEvent<Complex>* ring = m_inputs.at(receiver);
    if (static_cast<unsigned int>(count) > ring->writeCount()) {
        int held = 0;
        if (m_inputSkipLog.allow(held))
            noteHeld(qDebug() << Q_FUNC_INFO << "Skip" << count << "bytes", held);
        return false;
    }
    if (count > 0)
        ring->write(in, static_cast<unsigned int>(count));
    return true;
}

bool Sondrel::callbackTx(Complex*, Complex* out, int count, int transmitter)
{
    if (!m_open.load())
        return false;
    if (count < 0 || (!out && count > 0)) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Incorrect input parameters!";
        return false;
    }
    QMutexLocker lock(&m_txMutex);
    if (transmitter < 0 || transmitter >= m_txBuffers.size())
        return false;
    m_txBuffers.at(transmitter)->readGuarded(out, static_cast<unsigned int>(count));
    return true;
}

bool Sondrel::callbackBs(Complex*, int, int)
{
    return false;
}

RingBufferEvent<Complex>* Sondrel::inputRing(int receiver) const
{
    QMutexLocker lock(&m_rxMutex);
    return m_inputs.value(receiver, nullptr);
}

DspReceiver* Sondrel::receiver(int receiver) const
{
    QMutexLocker lock(&m_rxMutex);
    return m_receivers.value(receiver, nullptr);
}

DspSpectrum* Sondrel::spectrum(int receiver) const
{
    QMutexLocker lock(&m_rxMutex);
    return m_rxSpectra.value(receiver, nullptr);
}

TransmitBuffer* Sondrel::transmitBuffer(int transmitter) const
{
    QMutexLocker lock(&m_txMutex);
    return transmitter >= 0 && transmitter < m_txBuffers.size() ? m_txBuffers.at(transmitter).get() : nullptr;
}

size_t Sondrel::bufferBytes() const
{
    size_t bytes = 0;
    {
        QMutexLocker lock(&m_rxMutex);
        for (RingBufferEvent<Complex>* ring : qAsConst(m_inputs))
            bytes += size_t(ring->size()) * sizeof(Complex);
        for (DspReceiver* receiver : qAsConst(m_receivers))
            bytes += receiver->bufferBytes();
        for (DspSpectrum* spectrum : qAsConst(m_rxSpectra))
            bytes += spectrum->storageBytes();
    }
    QMutexLocker lock(&m_txMutex);
    for (DspSpectrum* spectrum : qAsConst(m_txSpectra))
        bytes += spectrum->storageBytes();
    for (const std::shared_ptr<TransmitBuffer>& buffer : qAsConst(m_txBuffers))
        bytes += size_t(buffer->size()) * sizeof(Complex);
    return bytes;
}

void Sondrel::run()
{
    // Room for the whole content of the largest input ring; only the part that blocks
    // actually reach becomes resident.
    unsigned int workSize = 1;
    {
        QMutexLocker lock(&m_rxMutex);
        for (RingBufferEvent<Complex>* ring : qAsConst(m_inputs))
            workSize = std::max(workSize, ring->size());
    }
    Complex* work = static_cast<Complex*>(vec::malloc(sizeof(Complex) * size_t(workSize)));
    if (!work) {
        qWarning() << Q_FUNC_INFO << __LINE__ << vec::statusText(vec::MemoryError);
        return;
    }
    while (m_open.load()) {
        if (!m_ready.load()) {
            // Nothing is drained before the receivers exist; waiting on a ring that
            // fills would return at once and spin.
            QThread::msleep(10);
            continue;
        }
        const auto pass = std::chrono::steady_clock::now();
        if (drainInputs(work, workSize))
            // Drivers deliver blocks of a few hundred samples, thousands a second at
            // the highest rates. Waking for each would cost more than the work itself;
            // one pass every MinPass at most takes them in batches instead.
            std::this_thread::sleep_until(pass + MinPass);
        RingBufferEvent<Complex>* last = m_inputs.last();
        if (last->readCount() == 0 && last->lastFill() == 0)
            last->waitForData(10);
    }
    vec::free(work);
}

// The receiver lists change only in setReceivers, which is refused while the engine
// runs, and close() waits for this thread: no lock is needed to walk them.
bool Sondrel::drainInputs(Complex* work, unsigned int workSize)
{
    bool any = false;
    for (int i = 0; i < m_inputs.size(); ++i) {
        RingBufferEvent<Complex>* ring = m_inputs.at(i);
        const unsigned int count = std::min<unsigned int>(ring->readCount(), workSize);
        if (count == 0 || !ring->read(work, count))
            continue;
        any = true;
        m_blankers[i].process(work, int(count));
        if (i < m_rxSpectra.size())
            m_rxSpectra.at(i)->write(work, int(count));
        if (i < m_receivers.size()) {
            RingBufferEvent<Complex>* target = m_receivers.at(i)->srcBuffer();
            int held = 0;
            if (count > target->writeCount()) {
                if (m_receiverSkipLog.allow(held))
                    noteHeld(qDebug() << "virtual void Sondrel::run()" << "Skip bytes:" << count, held);
            } else
                target->write(work, count);
        }
    }
    return any;
}
