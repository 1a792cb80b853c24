#ifndef AUTOPREAMP_H
#define AUTOPREAMP_H

#include <QObject>
#include <QTimer>

#include <atomic>

// Watches the ADC peak word of every stream packet of one receiver and asks for
// preamplifier steps in dB: quickly down when the ADC overflows, slowly up when the
// signal stays well below full scale. Each receiver has its own, so one receiver's
// overflow never attenuates another.
//
// Windows: every 100 ms tick that saw a new peak word is counted; 21 counted ticks
// close a window. A window with overflows asks for -2 dB (-4 dB with more than 7);
// sixteen quiet windows in a row ask for up to +6 dB of the headroom to 10 dB below
// full scale.
class AutoPreamp : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 100;
    static constexpr int WindowTicks = 21;
    static constexpr int QuietWindows = 16;
    static constexpr float NoLevel = -100.0f;

    explicit AutoPreamp(QObject* parent = nullptr);

    // From the parser thread, once per packet; takes no lock.
    void setAdcValue(unsigned short word);

    bool isAuto() const { return m_auto.load(); }
    bool isRunning() const { return m_timer.isActive(); }
    float peakLevel() const { return m_peakLevel; }
    // One tick by hand, for tests.
    void tick() { onUpdate(); }

    // Level of a peak word's magnitude in dB relative to full scale.
    static float level(unsigned short word);

public slots:
    void setAuto(bool state);
    void setStart();
    void setStop();

signals:
    void adcOverflow();
    void deltaAtt(int dB);
    void startChanged();
    void stopChanged();

private slots:
    void onUpdate();
    void onStart();
    void onStop();

private:
    void closeWindow();
    void testHeadroom();

    std::atomic<bool> m_newValue{false};
    std::atomic<unsigned short> m_peak{0};
    std::atomic<bool> m_auto{false};
    std::atomic<bool> m_resetLevel{false};
    int m_ticks = 0;
    int m_quietWindows = 0;
    int m_overflows = 0;
    float m_peakLevel = NoLevel;
    QTimer m_timer;
};

#endif // AUTOPREAMP_H
