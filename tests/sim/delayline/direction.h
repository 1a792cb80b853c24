#ifndef DIRECTION_H
#define DIRECTION_H

#include "linkschedule.h"
#include "linkstats.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One direction of the line: reads frames from one TAP device, holds each until its
// due time and writes it to the other. Runs on a thread of its own so that a burst
// in one direction never delays the other.
class Direction
{
public:
    // Largest frame taken: a TAP device hands over at most this much.
    static constexpr std::size_t maxFrame = 65536;
    // Shortest frame taken: an Ethernet header.
    static constexpr std::size_t minFrame = 14;
    // Bound on what the line holds in one direction, whatever the link's settings.
    static constexpr std::size_t maxHeldBytes = 64u << 20;

    Direction(std::string name, int fromFd, int toFd, LinkSchedule schedule, int stopFd);

    // The thread's body: returns when stopFd becomes readable, or when the source
    // device fails (then failed() is true).
    void run();

    const std::string& name() const { return m_name; }
    const LinkStats& stats() const { return m_stats; }
    bool failed() const { return m_failed; }
    const std::string& failure() const { return m_failure; }

private:
    struct Frame
    {
        std::int64_t dueNs;
        std::vector<unsigned char> bytes;
    };

    void receive();
    bool receiveOne();
    void take(std::int64_t arrivalNs, std::size_t length);
    void deliverDue();
    void deliver(const Frame& frame);
    void fail(const std::string& why);
    static std::size_t heldCost(std::size_t length);

    const std::string m_name;
    const int m_fromFd;
    const int m_toFd;
    const int m_stopFd;
    LinkSchedule m_schedule;
    LinkStats m_stats;
    std::deque<Frame> m_held;
    std::size_t m_heldBytes = 0;
    std::vector<unsigned char> m_buffer;
    bool m_failed = false;
    std::string m_failure;
};

#endif
