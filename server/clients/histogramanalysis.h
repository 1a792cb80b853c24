#ifndef HISTOGRAMANALYSIS_H
#define HISTOGRAMANALYSIS_H

#include <QVector>

// Counts ping round-trip times in 100 ms bins (the last bin takes everything above)
// and names the round trip that more than a few of them reached.
class HistogramAnalysis
{
public:
    explicit HistogramAnalysis(unsigned int bins);

    void write(unsigned long ms);
    quint16 writeCount() const { return m_writeCount; }
    // (b + 1) * 100 for the highest bin b >= 1 holding more than the threshold, 100
    // when none does or there are fewer than 2 bins.
    int max() const;
    void clear();

private:
    QVector<quint64> m_bins;
    quint16 m_writeCount = 0;
    quint16 m_threshold = 3;
};

#endif // HISTOGRAMANALYSIS_H
