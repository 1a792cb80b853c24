/*
 * Tests Options::parse only through its public result: one full command line must set every field,
 * a bare link must leave the defaults, each command line in a table of bad ones must throw
 * std::invalid_argument, and a table of loss texts must parse to the given doubles. withLink adds
 * the two device names that every command line needs, so each case differs from a valid one only
 * in what it tests.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace {

// The extra options go after "--a vda --b vdb", so a case such as a repeated option or a trailing
// option without a value ends the command line just as written.
std::vector<std::string> withLink(std::vector<std::string> more)
{
    std::vector<std::string> args = {"--a", "vda", "--b", "vdb"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

TEST(DelayLineOptions, AFullCommandLine)
{
    const Options o = Options::parse({"--a", "vdh1", "--a-netns", "/proc/1/ns/net", "--b", "vdr1", "--b-netns",
                                      "/proc/2/ns/net", "--delay-ms", "100", "--jitter-ms", "2.5", "--rate-bit",
                                      "20000000", "--queue-ms", "500", "--loss-percent", "12.5", "--seed",
                                      "18446744073709551615", "--report", "/tmp/r"});
    EXPECT_EQ(o.nameA, "vdh1");
    EXPECT_EQ(o.netnsA, "/proc/1/ns/net");
    EXPECT_EQ(o.nameB, "vdr1");
    EXPECT_EQ(o.netnsB, "/proc/2/ns/net");
    EXPECT_DOUBLE_EQ(o.delayMs, 100.0);
    EXPECT_DOUBLE_EQ(o.jitterMs, 2.5);
    EXPECT_EQ(o.rateBit, 20000000u);
    EXPECT_DOUBLE_EQ(o.queueMs, 500.0);
    EXPECT_DOUBLE_EQ(o.lossPercent, 12.5);
    // "18446744073709551615" is 2^64 - 1, the largest seed parse accepts; one more is in the bad
    // list below.
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_EQ(o.reportPath, "/tmp/r");
}

TEST(DelayLineOptions, DefaultsAreAPlainWireWithARouterQueue)
{
    const Options o = Options::parse(withLink({}));
    EXPECT_EQ(o.delayMs, 0.0);
    EXPECT_EQ(o.jitterMs, 0.0);
    EXPECT_EQ(o.rateBit, 0u);
    EXPECT_EQ(o.queueMs, 1000.0);
    EXPECT_EQ(o.lossPercent, 0.0);
    EXPECT_FALSE(o.seed);
    // The same name is two devices when they live in different namespaces.
    EXPECT_NO_THROW(Options::parse({"--a", "vd", "--b", "vd", "--b-netns", "/proc/2/ns/net"}));
}

TEST(DelayLineOptions, RefusesWhatWouldRunAnotherLinkThanTheOneAskedFor)
{
    // Each row breaks one rule: a missing or repeated option, a name that is empty, 16 characters
    // long, or holding "%d", "/" or a space, or "..", a number with a unit, sign, space, hex
    // prefix or exponent where a whole count is due, delay above 3600000 ms, jitter above delay,
    // and loss outside 0 to 100.
    const std::vector<std::vector<std::string>> bad = {
        {"--a", "vda"},
        {"--a", "vda", "--b", "vda"},
        {"--a", "vda", "--b"},
        {"--a", "", "--b", "vdb"},
        {"--a", "sixteen-chars-xx", "--b", "vdb"},
        {"--a", "tap%d", "--b", "vdb"},
        {"--a", "a/b", "--b", "vdb"},
        {"--a", "a b", "--b", "vdb"},
        {"--a", "..", "--b", "vdb"},
        withLink({"--delay", "10"}),
        withLink({"--delay-ms", "10", "--delay-ms", "20"}),
        withLink({"--delay-ms", "-1"}),
        withLink({"--delay-ms", "10ms"}),
        withLink({"--delay-ms", "nan"}),
        withLink({"--delay-ms", "inf"}),
        withLink({"--delay-ms", "3600001"}),
        withLink({"--delay-ms", ""}),
        withLink({"--delay-ms", " 10"}),
        withLink({"--delay-ms", "+10"}),
        withLink({"--delay-ms", "0x10"}),
        withLink({"--delay-ms", "10", "--jitter-ms", "10.5"}),
        withLink({"--rate-bit", "999"}),
        withLink({"--rate-bit", "-20000000"}),
        withLink({"--rate-bit", "2e7"}),
        withLink({"--rate-bit", "100000000001"}),
        withLink({"--seed", "18446744073709551616"}),
        withLink({"--seed", " -5"}),
        withLink({"--queue-ms", "x"}),
        withLink({"--loss-percent", "-1"}),
        withLink({"--loss-percent", "-0.5"}),
        withLink({"--loss-percent", "100.001"}),
        withLink({"--loss-percent", "1e3"}),
        withLink({"--loss-percent", "nan"}),
        withLink({"--loss-percent", "inf"}),
        withLink({"--loss-percent", "10%"}),
        withLink({"--loss-percent", "ten"}),
        withLink({"--loss-percent", ""}),
        withLink({"--loss-percent", "5", "--loss-percent", "5"}),
        withLink({"--loss-percent"}),
    };
    for (const auto& args : bad) {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        // The joined command line goes into the failure message, so a case that parses is named.
        EXPECT_THROW(Options::parse(args), std::invalid_argument) << line;
    }
}

TEST(DelayLineOptions, LossTakesAnyDecimalPercentageFrom0To100)
{
    // "1e-05" is how Python writes a small float.
    const std::pair<const char*, double> good[] = {{"0", 0.0}, {"100", 100.0}, {"100.0", 100.0}, {"12.5", 12.5},
                                                   {".5", 0.5}, {"1e-05", 1e-5}};
    // The trace names the loss text, so a case that parses to the wrong value is named.
    for (const auto& [text, percent] : good) {
        SCOPED_TRACE(text);
        EXPECT_DOUBLE_EQ(Options::parse(withLink({"--loss-percent", text})).lossPercent, percent);
    }
}
