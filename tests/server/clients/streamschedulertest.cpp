#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <vector>

#include "streamscheduler.h"

namespace {

using Kind = StreamScheduler::Kind;

// A frame that says what it is: its kind in the first byte, a number in the rest.
QByteArray frame(Kind kind, int number, int size = 8)
{
    QByteArray bytes(size, '\0');
    bytes[0] = char(kind);
    bytes[1] = char(number & 0xFF);
    bytes[2] = char(number >> 8);
    return bytes;
}

int numberOf(const QByteArray& bytes)
{
    return uchar(bytes[1]) | (uchar(bytes[2]) << 8);
}

Kind kindOf(const QByteArray& bytes)
{
    return Kind(bytes[0]);
}

std::vector<std::pair<Kind, int>> takeAll(StreamScheduler& scheduler, qint64 nowMs, quint32 epoch = 0)
{
    std::vector<std::pair<Kind, int>> out;
    QByteArray bytes;
    while (scheduler.take(nowMs, epoch, bytes))
        out.emplace_back(kindOf(bytes), numberOf(bytes));
    return out;
}

TEST(StreamScheduler, AudioAndIqGoFirstInTheirOrderAndSpectrumTakesWhatIsLeft)
{
    StreamScheduler s;
    s.push(Kind::Audio, frame(Kind::Audio, 1), 0, 0);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 1), 1, 0);
    s.push(Kind::Iq, frame(Kind::Iq, 1), 2, 0);
    s.push(Kind::Audio, frame(Kind::Audio, 2), 3, 0);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 2), 4, 0);
    EXPECT_EQ(s.queuedBytes(), 5 * 8);
    const std::vector<std::pair<Kind, int>> expected = {
        {Kind::Audio, 1}, {Kind::Iq, 1}, {Kind::Audio, 2}, {Kind::Spectrum, 1}, {Kind::Spectrum, 2}};
    EXPECT_EQ(takeAll(s, 5), expected);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.queuedBytes(), 0);
    EXPECT_EQ(s.drops().total(), 0u);
}

// The caller reuses its frame buffer: what waits is a copy.
TEST(StreamScheduler, KeepsACopyOfWhatItIsGiven)
{
    StreamScheduler s;
    QByteArray buffer = frame(Kind::Audio, 7);
    s.push(Kind::Audio, QByteArray::fromRawData(buffer.constData(), buffer.size()), 0, 0);
    buffer[1] = 99;
    QByteArray out;
    ASSERT_TRUE(s.take(0, 0, out));
    EXPECT_EQ(numberOf(out), 7);
}

// The deadlines allow for the stalls of a healthy path, which last a few of its round
// trips: a long round trip (a satellite's) raises them.
TEST(StreamScheduler, AFrameThatWaitedPastItsDeadlineIsDroppedAndCountedByKind)
{
    struct Case {
        Kind kind;
        qint64 roundTripMs;
        qint64 deadlineMs;
    };
    for (const Case& c : {Case{Kind::Audio, 0, StreamScheduler::AudioDeadlineMs},
                          Case{Kind::Iq, 0, StreamScheduler::AudioDeadlineMs},
                          Case{Kind::Spectrum, 0, StreamScheduler::SpectrumDeadlineMs},
                          Case{Kind::Audio, 300, StreamScheduler::AudioDeadlineMs},
                          Case{Kind::Audio, 600, 3100},
                          Case{Kind::Spectrum, 600, 3600},
                          Case{Kind::Audio, 900, 4500},
                          Case{Kind::Audio, 60000, 25000}}) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " round trip " << c.roundTripMs);
        StreamScheduler s;
        s.setRoundTripMs(c.roundTripMs);
        s.push(c.kind, frame(c.kind, 1), 1000, 0);
        s.push(c.kind, frame(c.kind, 2), 1001, 0);
        // Exactly at the deadline a frame still waits.
        s.expire(1001 + c.deadlineMs, 0);
        EXPECT_EQ(s.drops().count[c.kind], 1u);
        EXPECT_EQ(s.drops().total(), 1u);
        EXPECT_EQ(s.drops().longestWaitMs, c.deadlineMs + 1);
        EXPECT_EQ(s.queuedBytes(), 8);
    }
}

// A link slower than the audio loses it a frame at a time, not in blocks.
TEST(StreamScheduler, AudioPastTheThinMarkGoesOutEveryOtherFrame)
{
    StreamScheduler s;
    for (int i = 0; i < 6; ++i)
        s.push(i % 3 == 2 ? Kind::Iq : Kind::Audio, frame(Kind::Audio, i), i, 0);
    s.push(Kind::Audio, frame(Kind::Audio, 6), 200, 0);
    std::vector<int> sent;
    QByteArray out;
    while (s.take(StreamScheduler::AudioThinMs + 100, 0, out))
        sent.push_back(numberOf(out));
    EXPECT_EQ(sent, (std::vector<int>{1, 3, 5, 6})) << "the last is not past the mark";
    EXPECT_EQ(s.drops().count[Kind::Audio] + s.drops().count[Kind::Iq], 3u);
}

// A healthy path stalls now and then (TCP probing it, repairing a loss): the stream
// waits and then goes out whole. On a satellite's round trip such a stall lasts longer.
TEST(StreamScheduler, AStallShorterThanTheThinMarkCostsNothing)
{
    for (const qint64 roundTripMs : {qint64(0), qint64(600)}) {
        SCOPED_TRACE(roundTripMs);
        StreamScheduler s;
        s.setRoundTripMs(roundTripMs);
        const qint64 stallMs = roundTripMs ? 1700 : StreamScheduler::AudioThinMs - 100;
        int spectra = 0;
        int audio = 0;
        for (qint64 ms = 0; ms < stallMs; ms += 2) {
            s.push(Kind::Audio, frame(Kind::Audio, audio++), ms, 0);
            if (ms % 34 == 0)
                s.push(Kind::Spectrum, frame(Kind::Spectrum, spectra++), ms, 0);
        }
        const auto sent = takeAll(s, stallMs + 100);
        EXPECT_EQ(s.drops().total(), 0u);
        ASSERT_EQ(int(sent.size()), audio + spectra);
        for (int i = 0; i < audio; ++i)
            EXPECT_EQ(sent[size_t(i)], std::make_pair(Kind::Audio, i));
        for (int i = 0; i < spectra; ++i)
            EXPECT_EQ(sent[size_t(audio + i)], std::make_pair(Kind::Spectrum, i));
        EXPECT_FALSE(s.isThinning());
    }
}

// A spectrum frame past its deadline starts the thinning, but what waits stays: cut at
// once, it would leave the link with nothing to send. The mark then falls by an eighth
// a second to its floor, the oldest frames going first, and a run of frames that went
// out well within it ends the thinning.
TEST(StreamScheduler, ASpectrumPastItsDeadlineThinsTheSpectrumFromTheOldestUntilARunOfItGoesOutYoung)
{
    StreamScheduler s;
    const qint64 deadline = StreamScheduler::SpectrumDeadlineMs;
    for (int i = 0; i < 5; ++i)
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), i * 30, 0);
    s.expire(deadline + 1, 0);
    EXPECT_TRUE(s.isThinning());
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 1u) << "only the late one";
    EXPECT_EQ(s.thinnedSpectrumMs(), deadline);

    // A second later the mark is an eighth lower, and frames older than it go.
    s.expire(deadline + 1 + 1000, 0);
    EXPECT_EQ(s.thinnedSpectrumMs(), deadline - deadline / 8);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 5u);
    // Down to its floor, never below.
    s.expire(deadline + 1 + 60000, 0);
    EXPECT_EQ(s.thinnedSpectrumMs(), StreamScheduler::ThinnedSpectrumMs);
    EXPECT_EQ(s.thinnedSpectrumFloorMs(), StreamScheduler::ThinnedSpectrumMs);

    // Frames sent near the mark keep the thinning; a run sent young ends it.
    qint64 now = deadline + 1 + 60000;
    QByteArray out;
    for (int i = 0; i < 3 * StreamScheduler::KeepUpRun; ++i) {
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), now, 0);
        now += 300;
        ASSERT_TRUE(s.take(now, 0, out));
    }
    EXPECT_TRUE(s.isThinning());
    for (int i = 0; i < StreamScheduler::KeepUpRun; ++i) {
        EXPECT_TRUE(s.isThinning()) << i;
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), ++now, 0);
        ASSERT_TRUE(s.take(now, 0, out));
    }
    EXPECT_FALSE(s.isThinning());
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 100), now, 0);
    s.expire(now + 2 * StreamScheduler::ThinnedSpectrumMs, 0);
    EXPECT_EQ(s.queuedBytes(), 8) << "the spectrum waits up to its deadline again";
}

// While frames are dropped for want of room, the link must never find nothing to send:
// when it does (TCP sending faster than the stream comes), the mark doubles, once in a
// floor period however often the link asks.
TEST(StreamScheduler, ALinkThatFindsNothingWaitingWhileTheSpectrumIsThinnedRaisesTheMark)
{
    StreamScheduler s;
    s.setRoundTripMs(600);
    EXPECT_EQ(s.thinnedSpectrumFloorMs(), 600);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 0), 0, 0);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 1), 3000, 0);
    qint64 now = s.spectrumDeadlineMs() + 1;
    s.expire(now, 0);
    ASSERT_TRUE(s.isThinning());
    now += 30000;
    s.expire(now, 0);
    ASSERT_EQ(s.thinnedSpectrumMs(), 600);

    QByteArray out;
    EXPECT_FALSE(s.take(now, 0, out));
    EXPECT_EQ(s.thinnedSpectrumMs(), 1200);
    EXPECT_FALSE(s.take(now + 599, 0, out));
    EXPECT_EQ(s.thinnedSpectrumMs(), 1200) << "the same dry spell";
    EXPECT_FALSE(s.take(now + 600, 0, out));
    EXPECT_EQ(s.thinnedSpectrumMs(), 2400);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(s.take(now + 600 * (i + 1), 0, out));
    EXPECT_EQ(s.thinnedSpectrumMs(), s.spectrumDeadlineMs()) << "never past the deadline";
    // The fall starts anew from the last rise.
    s.expire(now + 2400 + 999, 0);
    EXPECT_EQ(s.thinnedSpectrumMs(), s.spectrumDeadlineMs());
}

// A device stopped since: its frames never go out, and they are no slow reader's.
TEST(StreamScheduler, FramesOfAnEarlierEpochAreLetGoUncounted)
{
    StreamScheduler s;
    s.push(Kind::Audio, frame(Kind::Audio, 1), 0, 3);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 1), 0, 3);
    s.push(Kind::Iq, frame(Kind::Iq, 1), 0, 3);
    s.push(Kind::Audio, frame(Kind::Audio, 2), 1, 4);
    EXPECT_EQ(takeAll(s, 2, 4), (std::vector<std::pair<Kind, int>>{{Kind::Audio, 2}}));
    EXPECT_EQ(s.drops().total(), 0u);
    EXPECT_EQ(s.queuedBytes(), 0);
}

TEST(StreamScheduler, WhatWaitsIsBoundedInBytesSpectrumGoingFirst)
{
    StreamScheduler s;
    constexpr int Size = 1024 * 1024;
    s.push(Kind::Audio, frame(Kind::Audio, 0, Size), 0, 0);
    for (int i = 0; i < 8; ++i)
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i, Size), 0, 0);
    EXPECT_EQ(s.queuedBytes(), StreamScheduler::MaxQueuedBytes);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 1u);
    s.push(Kind::Audio, frame(Kind::Audio, 1, Size), 0, 0);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 2u);
    for (int i = 0; i < 8; ++i)
        s.push(Kind::Audio, frame(Kind::Audio, 2 + i, Size), 0, 0);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 8u);
    EXPECT_EQ(s.drops().count[Kind::Audio], 2u) << "the oldest audio when no spectrum is left";
    EXPECT_LE(s.queuedBytes(), StreamScheduler::MaxQueuedBytes);
    EXPECT_EQ(takeAll(s, 0).front().second, 2);
}

// A link that carries bytesPerSecond, fed 1 ms at a time with a client's stream:
// about 200 kB/s of audio in 2 ms frames and a 16 kB spectrum every 33 ms.
// With a round trip, the link's rate swings as TCP probes it: a quarter more for a
// round trip, then a quarter less for one, then steady for six (BBR's cycle).
struct Link {
    qint64 bytesPerSecond;
    qint64 roundTripMs = 0;
    StreamScheduler scheduler;
    qint64 credit = 0;
    int audioMade = 0;
    std::vector<int> audioSent;
    std::vector<qint64> spectrumAges;
    std::vector<qint64> spectrumMade;
    // Milliseconds in which the link had room, found nothing waiting and frames had
    // been dropped for want of room (the spectrum thinned).
    int idleWhileThinned = 0;

    qint64 rateAt(qint64 ms) const
    {
        if (roundTripMs <= 0)
            return bytesPerSecond;
        const qint64 phase = (ms / roundTripMs) % 8;
        return phase == 0 ? bytesPerSecond * 5 / 4 : phase == 1 ? bytesPerSecond * 3 / 4 : bytesPerSecond;
    }

    void run(qint64 fromMs, qint64 toMs, qint64 stallFromMs = -1, qint64 stallToMs = -1)
    {
        scheduler.setRoundTripMs(roundTripMs);
        for (qint64 ms = fromMs; ms < toMs; ++ms) {
            if (ms % 2 == 0)
                scheduler.push(Kind::Audio, frame(Kind::Audio, audioMade++ & 0xFFFF, 400), ms, 0);
            if (ms % 33 == 0) {
                spectrumMade.push_back(ms);
                scheduler.push(Kind::Spectrum, frame(Kind::Spectrum, int(spectrumMade.size() - 1) & 0xFFFF, 16402),
                    ms, 0);
            }
            if (ms >= stallFromMs && ms < stallToMs)
                continue;
            credit = std::min(credit + rateAt(ms) / 1000, qint64(32 * 1024));
            QByteArray bytes;
            while (credit > 0 && scheduler.take(ms, 0, bytes)) {
                credit -= bytes.size();
                if (kindOf(bytes) == Kind::Audio)
                    audioSent.push_back(numberOf(bytes));
                else
                    spectrumAges.push_back(ms - spectrumMade[size_t(numberOf(bytes))]);
            }
            if (credit > 0 && scheduler.isThinning())
                ++idleWhileThinned;
        }
    }
    // The longest run of audio frames that never went out, from the given frame on.
    int longestAudioGap(int from) const
    {
        int longest = 0;
        int last = from - 1;
        for (int n : audioSent) {
            if (n < from)
                continue;
            longest = std::max(longest, n - last - 1);
            last = n;
        }
        return longest;
    }
};

TEST(StreamScheduler, ALinkThatCarriesTheAudioButNotTheSpectrumLosesNoAudioAndSeesARecentSpectrum)
{
    Link link{375000}; // 3 Mbit/s, against about 700 kB/s
    link.run(0, 30000);
    EXPECT_EQ(link.scheduler.drops().count[Kind::Audio], 0u);
    EXPECT_EQ(link.longestAudioGap(0), 0);
    EXPECT_TRUE(link.scheduler.isThinning());
    // Once the mark has come down, the waterfall shows spectra at most that old.
    const std::vector<qint64> later(link.spectrumAges.end() - 50, link.spectrumAges.end());
    EXPECT_LE(*std::max_element(later.begin(), later.end()), StreamScheduler::ThinnedSpectrumMs + 33);
    EXPECT_GT(link.spectrumAges.size(), 100u) << "spectrum still goes out, thinned";
    EXPECT_EQ(link.idleWhileThinned, 0) << "the link is never left idle while frames are dropped";
}

// A satellite's link carries most of the stream, not all: once the stream is thinned,
// some spectrum always waits, so that TCP finds something to send whenever it probes
// for more; the audio loses nothing, and the thinning follows what the link takes.
TEST(StreamScheduler, ASatelliteLinkWithMostOfTheStreamIsKeptBusyAndLosesNoAudio)
{
    Link link{625000, 600}; // 5 Mbit/s, probed a quarter either way, 600 ms round trip
    link.run(0, 60000);
    EXPECT_TRUE(link.scheduler.isThinning());
    EXPECT_EQ(link.idleWhileThinned, 0);
    EXPECT_EQ(link.scheduler.drops().count[Kind::Audio], 0u);
    EXPECT_EQ(link.longestAudioGap(0), 0);
    const std::size_t sent = link.spectrumAges.size();
    EXPECT_GT(sent, link.spectrumMade.size() * 3 / 4) << "thinned only as much as the link needs";
    EXPECT_LT(sent, link.spectrumMade.size());
    const std::vector<qint64> later(link.spectrumAges.end() - 100, link.spectrumAges.end());
    EXPECT_LE(*std::max_element(later.begin(), later.end()), 600 + 33);
}

// However much slower than the audio a link is, and though it stalls for a second
// (TCP repairing a loss, waiting out a time-out), the audio it carries is thinned
// evenly, a few frames at a time, and no more than the link needs.
TEST(StreamScheduler, ALinkSlowerThanTheAudioLosesItInShortGapsNeverInBlocks)
{
    for (const qint64 bytesPerSecond : {qint64(125000), qint64(70000)}) { // 1 and 0.56 Mbit/s
        SCOPED_TRACE(bytesPerSecond);
        Link link{bytesPerSecond}; // against about 200 kB/s of audio alone
        link.run(0, 30000, 12000, 13000);
        EXPECT_GT(link.scheduler.drops().count[Kind::Audio], 0u);
        const double carried = double(bytesPerSecond) / 200000.0;
        EXPECT_GT(double(link.audioSent.size()), 0.9 * carried * link.audioMade);
        EXPECT_LT(link.longestAudioGap(0), StreamScheduler::AudioThinnestOneIn);
    }
}

TEST(StreamScheduler, AFastLinkThatStallsForHalfASecondLosesNothing)
{
    Link link{2500000}; // 20 Mbit/s
    link.run(0, 10000, 4000, 4600);
    EXPECT_EQ(link.scheduler.drops().total(), 0u);
    EXPECT_EQ(int(link.audioSent.size()), link.audioMade);
    EXPECT_FALSE(link.scheduler.isThinning());
}

} // namespace
