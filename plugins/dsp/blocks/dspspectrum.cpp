/*
 * Every frame, the analyser's thread copies the newest size() samples out of the accumulate buffer
 * under the mutex. It windows and transforms them in single precision, turns the magnitudes into
 * dB and reorders the halves into m_result, then signals outside the lock. read(), setSize() and
 * release() take the same mutex, so none of them sees a half-made spectrum or storage.
 */
#include "dspspectrum.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTimer>

#include <cmath>
#include <cstring>

#include "veclib.h"
#include "vecops.h"

namespace {
constexpr float Floor = 1e-7f;
constexpr float FloorDb = -140.0f;
}

DspSpectrum::DspSpectrum(QObject* parent)
    : QThread(parent)
    , m_accumulate(MaxSize)
    , m_result(MaxSize)
    , m_samples(MaxSize)
    , m_transform(MaxSize)
    , m_magnitude(MaxSize)
{
    m_fft.setSize(MaxSize);
    m_window.setWindow(Window32f::BlackmanNuttall, MaxSize);
    // Nothing has been computed yet: an empty band.
    vec::set(FloorDb, m_result.data(), MaxSize);
}

DspSpectrum::~DspSpectrum()
{
    // Stops and joins the thread before the members it uses are destroyed.
    close();
}

void DspSpectrum::open()
{
    if (m_open)
        return;
    {
        QMutexLocker lock(&m_mutex);
        // Storage is rebuilt only here, at whatever size was set in the meantime.
        if (!m_stored)
            allocate();
    }
    m_open = true;
    m_accumulate.clear();
    start(QThread::NormalPriority);
}

void DspSpectrum::close()
{
    if (!m_open)
        return;
    // quit() ends the event loop in run(); wait() returns once the thread has finished, so no
    // calculate() is still running afterwards.
    quit();
    wait();
    m_open = false;
}

void DspSpectrum::release()
{
    // While open, the thread still reads these arrays, so release is refused.
    if (m_open)
        return;
    QMutexLocker lock(&m_mutex);
    m_stored = false;
    m_accumulate.release();
    m_fft.free();
    m_result.reset();
    m_samples.reset();
    m_transform.reset();
    m_magnitude.reset();
}

void DspSpectrum::allocate()
{
    m_stored = true;
    m_result.reset(MaxSize);
    m_samples.reset(MaxSize);
    m_transform.reset(MaxSize);
    m_magnitude.reset(MaxSize);
    vec::set(FloorDb, m_result.data(), MaxSize);
    m_accumulate.setSize(m_size);
    // Sizes the transform refuses were reported when they were set.
    if (m_size > 1)
        m_fft.setSize(m_size);
}

size_t DspSpectrum::storageBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_accumulate.bytes() + m_fft.workBytes()
        + sizeof(Real32f) * (m_result.size() + m_magnitude.size())
        + sizeof(Complex) * m_samples.size() + sizeof(Complex32f) * m_transform.size();
}

void DspSpectrum::setSize(int n)
{
    if (n == m_size)
        return;
    QMutexLocker lock(&m_mutex);
    // The next power of two, capped at the largest size; 0 and 1 stay (the transform
    // refuses them) and so do negative sizes, as 0.
    if (n > MaxSize) {
        n = MaxSize;
    } else if (n <= 0) {
        n = 0;
    } else if ((n & (n - 1)) != 0) {
        // Smearing the highest set bit down fills every lower bit: 1000 gives p = 999, then 1023,
        // so n becomes 1024.
        int p = n - 1;
        p |= p >> 1;
        p |= p >> 2;
        p |= p >> 4;
        p |= p >> 8;
        p |= p >> 16;
        n = p + 1;
    }
    m_size = n;
    // Released storage is made at the new size when the analyser opens.
    if (m_stored) {
        m_accumulate.setSize(n);
        m_fft.setSize(n);
    }
    m_window.setWindow(Window32f::BlackmanNuttall, n);
}

void DspSpectrum::write(Complex* samples, int n)
{
    if (n <= 0 || n > m_accumulate.size())
        return;
    m_accumulate.write(samples, n);
}

void DspSpectrum::read(Real32f* destination, int length)
{
    QMutexLocker lock(&m_mutex);
    if (length != m_size) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input buffer length.";
        return;
    }
    if (!destination) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input buffer.";
        return;
    }
    if (!m_stored) {
        vec::set(FloorDb, destination, length);
        return;
    }
    std::memcpy(destination, m_result.data(), sizeof(Real32f) * size_t(length));
}

void DspSpectrum::run()
{
    QTimer timer;
    // With a direct connection, calculate() runs in this thread, where the timer lives, not in the
    // thread that owns the object.
    connect(&timer, &QTimer::timeout, this, &DspSpectrum::calculate, Qt::DirectConnection);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(FrameMs);
    exec();
}

bool DspSpectrum::vecFailed(int status, int line)
{
    if (status == vec::Ok)
        return false;
    // Only the last failing status is kept; later successful calls do not reset it.
    m_status = status;
    qWarning() << "void DspSpectrum::calculate()" << line << vec::statusText(status);
    return true;
}

void DspSpectrum::calculate()
{
    {
        QMutexLocker lock(&m_mutex);
        const int n = m_size;
        // A size change under way, or a size the transform refuses: no spectrum.
        if (m_accumulate.size() < n || n < 2)
            return;

        m_accumulate.read(m_samples.data(), n);
        Real32f* t = &m_transform.data()->re;
        // The samples go into the single-precision transform buffer as 2n interleaved reals.
        vecFailed(vec::convert(&m_samples.data()->re, t, 2 * n), __LINE__);
        // A non-finite sample would turn the whole spectrum into NaN: count it as 0.
        for (int i = 0; i < 2 * n; ++i)
            if (!std::isfinite(t[i]))
                t[i] = 0.0f;
        m_window.process(m_transform.data(), n);
        m_fft.process(m_transform.data(), n, FFT32f::Forward, FFT32f::DivForward);
        Real32f* m = m_magnitude.data();
        Real32f* r = m_result.data();
        vecFailed(vec::magnitude(m_transform.data(), m, n), __LINE__);
        // The floor keeps log10 finite for empty bins: a zero magnitude reads 20 log10(1e-7) =
        // -140 dB, the same level as FloorDb.
        vecFailed(vec::addC(Floor, m, n), __LINE__);
        vecFailed(vec::log10(m, r, n), __LINE__);
        vecFailed(vec::mulC(20.0f, r, n), __LINE__);

        // Negative frequencies first: 0 Hz lands on value n/2.
        const int half = n / 2;
        // Swaps the halves, using m_magnitude as scratch: for n = 8, bins 4..7 move to values
        // 0..3, and bin 0 lands at value 4.
        std::memcpy(m, r, sizeof(Real32f) * size_t(half));
        std::memcpy(r, r + half, sizeof(Real32f) * size_t(n - half));
        std::memcpy(r + (n - half), m, sizeof(Real32f) * size_t(half));
    }
    // Emitted after the lock is released, so a directly connected receiver can call read() without
    // deadlocking on the mutex.
    emit readyRead();
}
