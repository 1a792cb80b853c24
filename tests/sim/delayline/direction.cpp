#include "direction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>

namespace {

// Frames read in one go before the line looks again at what is due: a flood in
// cannot hold back frames due out.
constexpr int readBatch = 64;
// Low among real-time priorities: above every ordinary thread, below the kernel's
// own real-time threads.
constexpr int realtimePriority = 10;
// Bookkeeping per held frame beyond its bytes (queue entry, allocation).
constexpr std::size_t frameOverhead = 64;

std::int64_t nowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct timespec duration(std::int64_t ns)
{
    ns = std::max<std::int64_t>(ns, 0);
    struct timespec span;
    span.tv_sec = static_cast<time_t>(ns / 1000000000);
    span.tv_nsec = static_cast<long>(ns % 1000000000);
    return span;
}

// Frames must go out on time even while the machine is busy with the test's other
// processes. Without the right to real-time scheduling the line runs as it is and
// reports the frames it delivered late.
void preferRealtime()
{
    struct sched_param param;
    std::memset(&param, 0, sizeof param);
    param.sched_priority = realtimePriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

} // namespace

Direction::Direction(std::string name, int fromFd, int toFd, LinkSchedule schedule, int stopFd)
    : m_name(std::move(name)),
      m_fromFd(fromFd),
      m_toFd(toFd),
      m_stopFd(stopFd),
      m_schedule(std::move(schedule)),
      // One byte more than the largest frame, so that a longer one shows as such.
      m_buffer(maxFrame + 1)
{
}

void Direction::run()
{
    preferRealtime();
    while (!m_failed) {
        deliverDue();
        struct timespec wait;
        struct timespec* timeout = nullptr;
        if (!m_held.empty()) {
            wait = duration(m_held.front().dueNs - nowNs());
            timeout = &wait;
        }
        struct pollfd fds[2] = {{m_fromFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (ppoll(fds, 2, timeout, nullptr) < 0) {
            if (errno != EINTR)
                fail(std::string("poll: ") + std::strerror(errno));
            continue;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN)
            receive();
        else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            fail("the device is gone");
    }
}

void Direction::receive()
{
    for (int i = 0; i < readBatch && receiveOne(); ++i) {
    }
}

bool Direction::receiveOne()
{
    const ssize_t got = ::read(m_fromFd, m_buffer.data(), m_buffer.size());
    const std::int64_t arrivalNs = nowNs();
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR)
            fail(std::string("read: ") + std::strerror(errno));
        return false;
    }
    if (got == 0) {
        fail("the device closed");
        return false;
    }
    const auto length = static_cast<std::size_t>(got);
    if (length < minFrame || length > maxFrame)
        m_stats.failed();
    else
        take(arrivalNs, length);
    return true;
}

void Direction::take(std::int64_t arrivalNs, std::size_t length)
{
    if (m_heldBytes + heldCost(length) > maxHeldBytes) {
        m_stats.dropped();
        return;
    }
    const LinkSchedule::Admission admission = m_schedule.admit(arrivalNs, length);
    if (admission.lost) {
        m_stats.lost();
        return;
    }
    if (!admission.dueNs) {
        m_stats.dropped();
        return;
    }
    m_held.push_back(
        Frame{*admission.dueNs, std::vector<unsigned char>(m_buffer.begin(), m_buffer.begin() + length)});
    m_heldBytes += heldCost(length);
}

void Direction::deliverDue()
{
    while (!m_held.empty() && m_held.front().dueNs <= nowNs()) {
        deliver(m_held.front());
        m_heldBytes -= heldCost(m_held.front().bytes.size());
        m_held.pop_front();
    }
}

void Direction::deliver(const Frame& frame)
{
    const std::int64_t lateNs = nowNs() - frame.dueNs;
    const ssize_t written = ::write(m_toFd, frame.bytes.data(), frame.bytes.size());
    if (written < 0 || static_cast<std::size_t>(written) != frame.bytes.size())
        m_stats.failed();
    else
        m_stats.delivered(frame.bytes.size(), lateNs);
}

void Direction::fail(const std::string& why)
{
    m_failed = true;
    m_failure = m_name + ": " + why;
}

std::size_t Direction::heldCost(std::size_t length)
{
    return length + frameOverhead;
}
