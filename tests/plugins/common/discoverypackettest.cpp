/*
 * Checks the search request built for each model id, including its 16-bit checksum, and how
 * SEARCH_ANS::parse turns an answer into a Receiver. It also checks the verdicts for refused
 * answers and that a refused answer leaves the Receiver untouched.
 */
#include <gtest/gtest.h>

#include "discoveryanswer.h"
#include "searchans.h"
#include "searchreq.h"

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

const DiscoveryProfile tessmor {0x32, "KRV06", "Tessmor", false};
const DiscoveryProfile ferrow {0x12, "KRV01", "FerrowDDC", false};
const QHostAddress device("10.77.0.2");

} // namespace

TEST(SearchRequest, BytesAndChecksumOfEachModel)
{
    // A request is 24 bytes: the id, 0xFF, 0x00, 0x1A, 18 zero bytes, and then the checksum with
    // its low byte first.
    QByteArray tessmorRequest = bytes({0x32, 0xFF, 0x00, 0x1A});
    tessmorRequest.append(18, '\0');
    tessmorRequest.append(bytes({0xCC, 0xE6}));
    EXPECT_EQ(SEARCH_REQ::build(0x32), tessmorRequest);

    const struct { quint8 id; int lo; int hi; } models[] = {
        {0x03, 0xFB, 0xE6}, {0x32, 0xCC, 0xE6}, {0x01, 0xFD, 0xE6}, {0x12, 0xEC, 0xE6}};
    for (const auto& m : models) {
        const QByteArray request = SEARCH_REQ::build(m.id);
        ASSERT_EQ(request.size(), 24);
        EXPECT_EQ(quint8(request[22]), m.lo) << int(m.id);
        EXPECT_EQ(quint8(request[23]), m.hi) << int(m.id);
    }
}

TEST(SearchRequest, ChecksumFoldsCarries)
{
    // 0xFFFF + 0x0001 = 0x10000, folded 0x0001, inverted 0xFFFE.
    const uchar data[] = {0xFF, 0xFF, 0x01, 0x00};
    // The carry out of bit 16 is added back before the sum is inverted.
    EXPECT_EQ(SEARCH_REQ::checksum(data, 4), 0xFFFE);
}

TEST(SearchAnswer, FieldsOfASoundAnswer)
{
    Receiver r;
    ASSERT_EQ(SEARCH_ANS::parse(answer(0x32, 417, 0x0A, 0x03, device, 50001, 0), tessmor, &r), SEARCH_ANS::Accepted);
    EXPECT_TRUE(r.available);
    EXPECT_EQ(r.model, "Tessmor");
    // The serial is the prefix, then each code as two lowercase hex digits, then the number padded
    // to five decimal digits: KRV06 + 0a + 03 + 00417.
    EXPECT_EQ(r.serial, "KRV060a0300417");
    EXPECT_EQ(r.address, device);
    EXPECT_EQ(r.port, 50001);

    const QByteArray a = answer(0x12, 7, 0x00, 0x05, device, 50001, 1);
    EXPECT_EQ(a.mid(10, 4), bytes({10, 77, 0, 2}));
    EXPECT_EQ(a.mid(18, 2), bytes({0x51, 0xC3}));
    ASSERT_EQ(SEARCH_ANS::parse(a, ferrow, &r), SEARCH_ANS::Accepted);
    EXPECT_EQ(r.serial, "KRV01000500007");
    // A non-zero busy field still gives Accepted, but available is false.
    EXPECT_FALSE(r.available) << "a busy device is still listed, marked busy";
}

TEST(SearchAnswer, SerialNumbersBeyondFiveDigitsKeepAllDigits)
{
    // Numbers wider than five digits are not cut short, and zero is padded to five zeros.
    EXPECT_EQ(SEARCH_ANS::serialText("KRV05", 0xFF, 0x00, 123456), "KRV05ff00123456");
    EXPECT_EQ(SEARCH_ANS::serialText("KRV05", 0, 0, 0), "KRV05000000000");
}

TEST(SearchAnswer, UnsoundAnswersAreRefused)
{
    const QByteArray good = answer(0x32, 1, 0, 0, device, 50001, 0);
    // Copies the good answer and changes a single byte.
    auto with = [&](int at, int value) {
        QByteArray a = good;
        a[at] = char(value);
        return a;
    };
    // Wrong id, marker or request code gives OtherModel. An empty datagram also gives OtherModel,
    // which shows the model check comes before the length check. Ports 0 and 65535 are both
    // refused.
    const struct {
        const char* name;
        QByteArray datagram;
        SEARCH_ANS::Verdict verdict;
    } cases[] = {
        {"other model", answer(0x01, 1, 0, 0, device, 50001, 0), SEARCH_ANS::OtherModel},
        {"marker", with(1, 0xFE), SEARCH_ANS::OtherModel},
        {"request code", with(2, 0x00), SEARCH_ANS::OtherModel},
        {"empty", QByteArray(), SEARCH_ANS::OtherModel},
        {"21 bytes", good.left(21), SEARCH_ANS::TooShort},
        {"4 bytes", good.left(4), SEARCH_ANS::TooShort},
        {"port 0", answer(0x32, 1, 0, 0, device, 0, 0), SEARCH_ANS::BadPort},
        {"port 65535", answer(0x32, 1, 0, 0, device, 65535, 0), SEARCH_ANS::BadPort},
    };
    for (const auto& c : cases) {
        Receiver r;
        EXPECT_EQ(SEARCH_ANS::parse(c.datagram, tessmor, &r), c.verdict) << c.name;
        EXPECT_TRUE(r.serial.isEmpty()) << c.name;
    }
    Receiver r;
    // Trailing bytes after the 22-byte answer do not affect the verdict.
    EXPECT_EQ(SEARCH_ANS::parse(good + QByteArray(40, 'x'), tessmor, &r), SEARCH_ANS::Accepted)
        << "bytes beyond the answer are not read";
}
