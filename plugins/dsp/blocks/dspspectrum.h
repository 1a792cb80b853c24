#ifndef DSPSPECTRUM_H
#define DSPSPECTRUM_H

#include <QMutex>
#include <QThread>

#include <atomic>

#include "accumulatebuffer.h"
#include "alignedarray.h"
#include "fft32f.h"
#include "norlundcomplex.h"
#include "window32f.h"

// Spectrum analyser of one I/Q stream: while open, its own thread turns the newest N
// samples into N values of 20 log10(|X| + 1e-7) dB every 33 ms (Blackman-Nuttall
// window with gain correction, FFT divided by N, negative frequencies first, 0 Hz at
// N/2) and signals readyRead(). Any thread may write samples, resize or read the
// newest spectrum. Everything is allocated up front for the largest size, 32768.
class DspSpectrum : public QThread
{
    Q_OBJECT

public:
    static constexpr int MaxSize = 32768;
    static constexpr int FrameMs = 33;

    explicit DspSpectrum(QObject* parent = nullptr);
    ~DspSpectrum() override;

    // Opening makes the working storage again if release() gave it back.
    void open();
    void close();
    bool isOpen() const { return m_open; }
    // Gives the working storage back while closed (size, window and the rest of the
    // set-up stay); until the next open, read() delivers an empty band and write()
    // keeps nothing. An owner with many analysers that are seldom open calls it.
    void release();
    // Bytes of sample and spectrum storage held.
    size_t storageBytes() const;

    // Rounded up to a power of two, at most 32768; the stored samples start again
    // from zeros.
    void setSize(int n);
    int size() const { return m_size; }

    // Blocks longer than the stored history, or empty ones, are skipped whole.
    void write(Complex* samples, int n);
    // The newest spectrum; length must be size().
    void read(Real32f* destination, int length);

    int status() const { return m_status; }

signals:
    void readyRead();

protected:
    void run() override;

private slots:
    void calculate();

private:
    bool vecFailed(int status, int line);
    // Under the spectrum mutex.
    void allocate();

    std::atomic<int> m_status {0};
    mutable QMutex m_mutex;
    std::atomic<bool> m_open {false};
    std::atomic<int> m_size {MaxSize};
    FFT32f m_fft;
    Window32f m_window;
    // False once release() gave the arrays, the accumulate buffer's data and the
    // transform's work buffer back.
    bool m_stored = true;
    AccumulateBuffer<Complex> m_accumulate;
    AlignedArray<Real32f> m_result;
    AlignedArray<Complex> m_samples;
    AlignedArray<Complex32f> m_transform;
    AlignedArray<Real32f> m_magnitude;
};

#endif // DSPSPECTRUM_H
