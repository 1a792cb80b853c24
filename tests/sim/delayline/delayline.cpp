/*
 * Runs the emulated link: builds both TAP devices, two eventfds and one Direction each way, each
 * Direction with its own seeded LinkSchedule. Calls go in order: construct, start (one thread per
 * direction), waitForEnd, stop (joins both threads), and only then report and failures, which read
 * each direction's state. Both threads poll the one stop eventfd; either thread raises the failure
 * eventfd when its direction stops by itself.
 */
#include "delayline.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int newEventFd()
{
    // Non-blocking, so notify can never hang on a counter already at its limit; once raised, the
    // counter stays readable for every poller.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    return fd;
}

void notify(int fd)
{
    const std::uint64_t one = 1;
    // A full counter is as raised as can be: nothing to do about a failure.
    (void)!::write(fd, &one, sizeof one);
}

std::int64_t nanoseconds(double ms)
{
    // For example, 2.5 ms rounds to 2500000 ns.
    return static_cast<std::int64_t>(std::llround(ms * 1.0e6));
}

} // namespace

DelayLine::DelayLine(const Options& options)
    : m_a(options.nameA, options.netnsA),
      m_b(options.nameB, options.netnsB),
      m_stopFd(newEventFd()),
      m_failedFd(newEventFd()),
      m_ab("a->b", m_a.fd(), m_b.fd(), schedule(options, seed(options, 0)), m_stopFd),
      m_ba("b->a", m_b.fd(), m_a.fd(), schedule(options, seed(options, 1)), m_stopFd)
{
}

DelayLine::~DelayLine()
{
    // Joining first keeps the threads from polling descriptors that are already closed.
    stop();
    ::close(m_stopFd);
    ::close(m_failedFd);
}

void DelayLine::start()
{
    m_abThread = std::thread([this] { runDirection(m_ab); });
    m_baThread = std::thread([this] { runDirection(m_ba); });
}

void DelayLine::waitForEnd(int signalFd) const
{
    struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {m_failedFd, POLLIN, 0}};
    // Only EINTR retries; any other poll error returns as if the line had ended.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
}

void DelayLine::stop()
{
    // Nothing reads the counter, so both directions see it readable; the joinable checks let stop
    // run again from the destructor, or before any start.
    notify(m_stopFd);
    if (m_abThread.joinable())
        m_abThread.join();
    if (m_baThread.joinable())
        m_baThread.join();
}

std::vector<std::string> DelayLine::report() const
{
    return {m_ab.stats().line(m_ab.name()), m_ba.stats().line(m_ba.name())};
}

std::vector<std::string> DelayLine::failures() const
{
    std::vector<std::string> lines;
    for (const Direction* direction : {&m_ab, &m_ba}) {
        if (direction->failed())
            lines.push_back(direction->failure());
    }
    return lines;
}

LinkSchedule DelayLine::schedule(const Options& options, std::uint64_t seed)
{
    return LinkSchedule(nanoseconds(options.delayMs), nanoseconds(options.jitterMs), options.rateBit,
                        nanoseconds(options.queueMs), seed, options.lossPercent);
}

std::uint64_t DelayLine::seed(const Options& options, unsigned direction)
{
    // A given seed repeats both directions' jitter and losses run after run.
    if (options.seed)
        return *options.seed + direction;
    std::random_device entropy;
    // Two draws fill the 64-bit seed, the first in the upper half.
    return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
}

void DelayLine::runDirection(Direction& direction)
{
    direction.run();
    // Raised only after run has returned, so failed() and failure() are settled before waitForEnd
    // wakes.
    if (direction.failed())
        notify(m_failedFd);
}
