#ifndef DELAYLINE_H
#define DELAYLINE_H

#include "direction.h"
#include "options.h"
#include "tapdevice.h"

#include <string>
#include <thread>
#include <vector>

// The emulated long link: two TAP devices of its own and a direction each way
// between them, each on its own thread.
class DelayLine
{
public:
    // Creates both devices (A first) while the process is still single-threaded.
    // Throws std::runtime_error.
    explicit DelayLine(const Options& options);
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    void start();
    // Returns when signalFd (a signalfd) becomes readable or a direction fails.
    void waitForEnd(int signalFd) const;
    void stop();

    // One summary line per direction.
    std::vector<std::string> report() const;
    // Why a direction stopped by itself, one line each; empty when none did.
    std::vector<std::string> failures() const;

private:
    static LinkSchedule schedule(const Options& options, std::uint64_t seed);
    static std::uint64_t seed(const Options& options, unsigned direction);
    void runDirection(Direction& direction);

    TapDevice m_a;
    TapDevice m_b;
    int m_stopFd;
    int m_failedFd;
    Direction m_ab;
    Direction m_ba;
    std::thread m_abThread;
    std::thread m_baThread;
};

#endif
