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

TEST(StreamScheduler, AFrameThatWaitedPastItsDeadlineIsDroppedAndCountedByKind)
{
    struct Case {
        Kind kind;
        qint64 deadlineMs;
    };
    for (const Case& c : {Case{Kind::Audio, StreamScheduler::AudioDeadlineMs},
                          Case{Kind::Iq, StreamScheduler::AudioDeadlineMs},
                          Case{Kind::Spectrum, StreamScheduler::SpectrumDeadlineMs}}) {
        SCOPED_TRACE(int(c.kind));
        StreamScheduler s;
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
// waits and then goes out whole.
TEST(StreamScheduler, AStallShorterThanTheThinMarkCostsNothing)
{
    StreamScheduler s;
    int spectra = 0;
    int audio = 0;
    for (qint64 ms = 0; ms < StreamScheduler::AudioThinMs - 100; ms += 2) {
        s.push(Kind::Audio, frame(Kind::Audio, audio++), ms, 0);
        if (ms % 34 == 0)
            s.push(Kind::Spectrum, frame(Kind::Spectrum, spectra++), ms, 0);
    }
    const auto sent = takeAll(s, StreamScheduler::AudioThinMs);
    EXPECT_EQ(s.drops().total(), 0u);
    ASSERT_EQ(int(sent.size()), audio + spectra);
    for (int i = 0; i < audio; ++i)
        EXPECT_EQ(sent[size_t(i)], std::make_pair(Kind::Audio, i));
    for (int i = 0; i < spectra; ++i)
        EXPECT_EQ(sent[size_t(audio + i)], std::make_pair(Kind::Spectrum, i));
    EXPECT_FALSE(s.isThinning());
}

TEST(StreamScheduler, ASpectrumPastItsDeadlineThinsTheSpectrumUntilARunOfItGoesOutWhole)
{
    StreamScheduler s;
    const qint64 late = StreamScheduler::SpectrumDeadlineMs + 1;
    for (int i = 0; i < 5; ++i)
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), i * 30, 0);
    s.expire(late, 0);
    EXPECT_TRUE(s.isThinning());
    // The first was late; the three between it and the newest are older than anything
    // the thinned stream will show.
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 4u);

    // Thinned: the newest replaces the one that waits, in place.
    s.clearDrops();
    for (int i = 5; i < 9; ++i)
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), late + i, 0);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 4u);
    EXPECT_EQ(s.queuedBytes(), 8);
    EXPECT_EQ(takeAll(s, late + 10), (std::vector<std::pair<Kind, int>>{{Kind::Spectrum, 8}}));

    // A replacement starts the run anew; a whole run ends the thinning.
    s.clearDrops();
    qint64 now = late + 20;
    for (int i = 0; i + 2 < StreamScheduler::KeepUpRun; ++i) {
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), ++now, 0);
        EXPECT_EQ(takeAll(s, now).size(), 1u);
    }
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 1), ++now, 0);
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 2), ++now, 0);
    EXPECT_EQ(s.drops().count[Kind::Spectrum], 1u);
    for (int i = 0; i < StreamScheduler::KeepUpRun; ++i) {
        EXPECT_TRUE(s.isThinning()) << i;
        EXPECT_EQ(takeAll(s, now).size(), 1u);
        s.push(Kind::Spectrum, frame(Kind::Spectrum, i), ++now, 0);
    }
    EXPECT_FALSE(s.isThinning());
    s.push(Kind::Spectrum, frame(Kind::Spectrum, 100), ++now, 0);
    EXPECT_EQ(takeAll(s, now).size(), 2u) << "the spectrum queues again";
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
struct Link {
    qint64 bytesPerSecond;
    StreamScheduler scheduler;
    qint64 credit = 0;
    int audioMade = 0;
    std::vector<int> audioSent;
    std::vector<qint64> spectrumAges;
    std::vector<qint64> spectrumMade;

    void run(qint64 fromMs, qint64 toMs, qint64 stallFromMs = -1, qint64 stallToMs = -1)
    {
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
            credit = std::min(credit + bytesPerSecond / 1000, qint64(32 * 1024));
            QByteArray bytes;
            while (credit > 0 && scheduler.take(ms, 0, bytes)) {
                credit -= bytes.size();
                if (kindOf(bytes) == Kind::Audio)
                    audioSent.push_back(numberOf(bytes));
                else
                    spectrumAges.push_back(ms - spectrumMade[size_t(numberOf(bytes))]);
            }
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
    link.run(0, 20000);
    EXPECT_EQ(link.scheduler.drops().count[Kind::Audio], 0u);
    EXPECT_EQ(link.longestAudioGap(0), 0);
    EXPECT_TRUE(link.scheduler.isThinning());
    // After the first deadline the waterfall shows spectra at most a little old.
    const std::vector<qint64> later(link.spectrumAges.end() - 50, link.spectrumAges.end());
    EXPECT_LT(*std::max_element(later.begin(), later.end()), 100);
    EXPECT_GT(link.spectrumAges.size(), 100u) << "spectrum still goes out, thinned";
}

TEST(StreamScheduler, ALinkSlowerThanTheAudioLosesItInShortGapsNeverInBlocks)
{
    Link link{125000}; // 1 Mbit/s, against about 200 kB/s of audio alone
    // Half a second in which the link takes nothing (TCP probing the path).
    link.run(0, 20000, 12000, 12500);
    EXPECT_GT(link.scheduler.drops().count[Kind::Audio], 0u);
    EXPECT_GT(link.audioSent.size(), size_t(link.audioMade) / 2);
    // Every other frame at most, stall or not.
    EXPECT_LE(link.longestAudioGap(0), 1);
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
