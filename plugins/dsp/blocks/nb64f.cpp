/*
 * Blanks impulses on a two-sample-delayed copy of the stream: inputs enter an eight-slot ring and
 * a slow running mean of magnitudes, and outputs come from that ring or are zero while the blank
 * count runs down; enable requests from other threads are applied before any sample is read.
 */
#include "nb64f.h"

#include <QDebug>

#include <cmath>

Nb64f::Nb64f(const Nb64f& other)
{
    *this = other;
}

Nb64f& Nb64f::operator=(const Nb64f& other)
{
    if (this == &other)
        return *this;
    m_enabled = other.m_enabled;
    m_threshold = other.m_threshold;
    m_mean = other.m_mean;
    m_readPos = other.m_readPos;
    m_writePos = other.m_writePos;
    m_blankCount = other.m_blankCount;
    for (int i = 0; i < Length; ++i)
        m_line[i] = other.m_line[i];
    m_request.store(other.m_request.load());
    return *this;
}

void Nb64f::setEnable(bool enable)
{
    if (enable == m_enabled)
        return;
    m_enabled = enable;
    init();
}

void Nb64f::requestEnable(bool enable)
{
    m_request.store(enable ? On : Off);
}

void Nb64f::applyRequest()
{
    // exchange() takes the request and clears it in one step, so each request is applied once.
    const int request = m_request.exchange(None);
    if (request != None)
        setEnable(request == On);
}

void Nb64f::init()
{
    m_mean = 1.0;
    // Read trails write by two slots, so the first two outputs are the zeros set below.
    m_readPos = 2;
    m_writePos = 0;
    m_blankCount = 0;
    for (Complex64f& v : m_line)
        v = Complex64f{};
}

bool Nb64f::process(Complex64f* data, int n)
{
    applyRequest();
    if (!m_enabled || n < 1)
        return true;
    if (!data) {
        qWarning() << Q_FUNC_INFO << __LINE__ << " Incorrect input parameters";
        return false;
    }
    double mean = m_mean;
    int read = m_readPos, write = m_writePos, blank = m_blankCount;
    for (int i = 0; i < n; ++i) {
        Complex64f x = data[i];
        double m = std::sqrt(x.re * x.re + x.im * x.im);
        if (!std::isfinite(m)) {
            m = std::hypot(x.re, x.im); // finite but large parts overflow the squares
            if (!std::isfinite(m)) {
                x = Complex64f{};
                m = 0.0;
            }
        }
        m_line[write] = x;
        // The mean moves before the test: from mean 1, m = 10 gives 1.009 and a limit near 2.67.
        mean = 0.999 * mean + 0.001 * m;
        if (blank == 0 && m > mean * m_threshold) {
            data[i] = Complex64f{};
            blank = 6;
        } else if (blank > 0) {
            data[i] = Complex64f{};
            --blank;
        } else {
            data[i] = m_line[read];
        }
        // (x + 7) & 7 steps one slot back modulo Length: 0 becomes 7.
        read = (read + 7) & 7;
        write = (write + 7) & 7;
    }
    m_mean = mean;
    m_readPos = read;
    m_writePos = write;
    m_blankCount = blank;
    return true;
}
