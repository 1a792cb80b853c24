#ifndef LINKSTATS_H
#define LINKSTATS_H

#include <cstddef>
#include <cstdint>
#include <string>

// What one direction of the line did, for its summary line. A frame written more
// than lateLimitNs after its due time was held up by the line itself (a busy
// machine), so the link the test saw was not the one it asked for.
class LinkStats
{
public:
    static constexpr std::int64_t lateLimitNs = 2000000;

    void delivered(std::size_t bytes, std::int64_t lateNs);
    void dropped() { ++m_dropped; }
    void lost() { ++m_lost; }
    // A frame that could not be taken or passed on: a length no Ethernet frame has,
    // or a write the far device refused (it was down).
    void failed() { ++m_errors; }

    std::uint64_t frames() const { return m_frames; }
    std::uint64_t late() const { return m_late; }

    // "a->b frames=N bytes=N dropped=N late=N worst_late_ms=X.XXX errors=N lost=N":
    // dropped counts what the queue (or the line's bound on what it holds) refused,
    // lost what vanished at random before the queue. New fields join at the end, so
    // that readers of older lines keep working.
    std::string line(const std::string& direction) const;

private:
    std::uint64_t m_frames = 0;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_late = 0;
    std::uint64_t m_errors = 0;
    std::uint64_t m_lost = 0;
    std::int64_t m_worstLateNs = 0;
};

#endif
