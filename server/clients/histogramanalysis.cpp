/*
 * Tallies ping times into 100 ms bins and reports the upper edge of the highest well-filled bin.
 */
#include "histogramanalysis.h"

#include <algorithm>

HistogramAnalysis::HistogramAnalysis(unsigned int bins) : m_bins(static_cast<int>(bins), 0) {}

void HistogramAnalysis::write(unsigned long ms)
{
    if (m_bins.isEmpty())
        return;
    const unsigned long last = static_cast<unsigned long>(m_bins.size() - 1);
    // 350 ms lands in bin 3; anything from 900 ms, or past the last bin, lands in min(last, 9).
    ++m_bins[static_cast<int>(std::min(ms / 100ul, std::min(last, 9ul)))];
    ++m_writeCount;
}

int HistogramAnalysis::max() const
{
    if (m_bins.size() < 2)
        return 100;
    int bin = 0;
    for (int i = m_bins.size() - 1; i >= 1; --i) {
        if (m_bins.at(i) > m_threshold) {
            bin = i;
            break;
        }
    }
    return (bin + 1) * 100;
}

void HistogramAnalysis::clear()
{
    std::fill(m_bins.begin(), m_bins.end(), 0);
    m_writeCount = 0;
}
