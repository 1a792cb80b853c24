/*
 * Feeds protocol frames to a CmdParser and checks which typed signals it emits and what it logs.
 * Recorder connects to every parser signal and turns each emission into a text such as "fps(25)",
 * so one string comparison checks signal order, arguments and argument types together. The
 * table-driven test builds a new parser, recorder and log capture for each frame. The other tests
 * check the keyword table against the Cmd enumeration, and check that log output stays short and
 * limited for oversized or badly formed frames.
 */
#include <gtest/gtest.h>

#include <QMetaType>
#include <QStringList>

#include "cmdparser.h"
#include "logcapture.h"
#include "qtprinters.h"

namespace {

// Doubles use 15 significant digits, so 1e308 prints as "1e+308" and -1500.5 keeps all its digits.
QString fmt(double v) { return QString::number(v, 'g', 15); }
// Seven significant digits hold a float's precision, so 41.37f prints as "41.37" and not as its
// widened double digits. The "f" suffix shows that the signal carried a float.
QString fmt(float v) { return QString::number(double(v), 'g', 7) + "f"; }
QString fmt(int v) { return QString::number(v); }
// The "u" suffix tells an unsigned char from an int, so ext_ctrl's 44u proves the value was
// reduced to 8 bits.
QString fmt(uchar v) { return QString::number(v) + "u"; }
QString fmt(bool v) { return v ? "true" : "false"; }
QString fmt(const QString& v) { return "'" + v + "'"; }
QString fmt(const QStringList& v) { return "[" + v.join('|') + "]"; }
// Enumerations print as their underlying number behind a prefix, so values outside the declared
// members, such as mod99, still show up.
QString fmt(DspChannelAbstract::Modulation v) { return "mod" + QString::number(int(v)); }
QString fmt(DspChannelAbstract::AgcMode v) { return "agc" + QString::number(int(v)); }
QString fmt(SdrHardwareAbstract::AccessType v) { return "access" + QString::number(int(v)); }

// Every signal of the parser, written as name(args) in the order emitted; the argument
// formatting also shows its type (float "f", uchar "u", enumerations by name).
class Recorder
{
public:
    // Every hook is made in the constructor, so the recorder must be built before parseMessage
    // runs or the first emissions are lost.
    explicit Recorder(CmdParser& p)
    {
        hook(p, &CmdParser::heterodyneChanged, "heterodyne");
        hook(p, &CmdParser::modulationChanged, "modulation");
        hook(p, &CmdParser::state, "state");
        hook(p, &CmdParser::devices, "devices");
        hook(p, &CmdParser::newDevice, "newDevice");
        hook(p, &CmdParser::startChanged, "start");
        hook(p, &CmdParser::stopChanged, "stop");
        hook(p, &CmdParser::fpsChanged, "fps");
        hook(p, &CmdParser::spectrSizeChanged, "spectr");
        hook(p, &CmdParser::oscChanged, "osc");
        hook(p, &CmdParser::codecs, "codecs");
        hook(p, &CmdParser::newCodec, "newCodec");
        hook(p, &CmdParser::codecChanged, "codec");
        hook(p, &CmdParser::volumeChanged, "volume");
        hook(p, &CmdParser::agcGainChanged, "agcGain");
        hook(p, &CmdParser::agcModeChanged, "agcMode");
        hook(p, &CmdParser::filterChanged, "filter");
        hook(p, &CmdParser::audioBitrateChanged, "audioBitrate");
        hook(p, &CmdParser::audioChannelsChanged, "audioChannels");
        hook(p, &CmdParser::preampChanged, "preamp");
        hook(p, &CmdParser::lpfChanged, "lpf");
        hook(p, &CmdParser::pllChanged, "pll");
        hook(p, &CmdParser::sMeterChanged, "smeter");
        hook(p, &CmdParser::extCtrlChanged, "extCtrl");
        hook(p, &CmdParser::sampleRateChanged, "sampleRate");
        hook(p, &CmdParser::nbChanged, "nb");
        hook(p, &CmdParser::anfChanged, "anf");
        hook(p, &CmdParser::txChanged, "tx");
        hook(p, &CmdParser::transceiverChanged, "transceiver");
        hook(p, &CmdParser::sampleRateAvailableChanged, "rateAvailable");
        hook(p, &CmdParser::deviceEndChanged, "deviceEnd");
        hook(p, &CmdParser::txPowerChanged, "txPower");
        hook(p, &CmdParser::txSwrChanged, "txSwr");
        hook(p, &CmdParser::sdrTempChanged, "sdrTemp");
        hook(p, &CmdParser::sdrSupplyVoltageChanged, "sdrVoltage");
        hook(p, &CmdParser::sdrSupplyCurrentChanged, "sdrCurrent");
        hook(p, &CmdParser::txDriveChanged, "txDrive");
        hook(p, &CmdParser::txToneChanged, "txTone");
        hook(p, &CmdParser::paChanged, "pa");
        hook(p, &CmdParser::frontEndChanged, "frontEnd");
        hook(p, &CmdParser::cwKeyerMessage, "cwKeyer");
        hook(p, &CmdParser::cwParamChanged, "cwParam");
        hook(p, &CmdParser::sendStreamIQ, "streamIq");
    }

    // Events are joined with single blanks, which matches the "events" column of FrameCase.
    QString events() const { return m_events.join(' '); }

private:
    // The parameter pack A is deduced from the signal's member pointer, so one template serves
    // signals of any arity and argument types.
    template <typename... A>
    void hook(CmdParser& p, void (CmdParser::*signal)(A...), const char* name)
    {
        // The lambda captures this, so the recorder has to stay alive for as long as the parser
        // emits.
        QObject::connect(&p, signal, [this, name](A... args) {
            // The pack expansion calls the fmt overload matching each argument's static type. With
            // no arguments the list is empty and the event reads as "stop()".
            const QStringList texts{fmt(args)...};
            m_events << QString::fromLatin1(name) + "(" + texts.join(',') + ")";
        });
    }

    QStringList m_events;
};

// Which kind of log line a case expects: none, one qWarning, or one qDebug.
enum class Log { None, Warning, Debug };

// One row of the table: a frame, the events it must produce, and at most one log line it must
// produce.
struct FrameCase {
    const char* frame;
    const char* events; // name(args) separated by blanks, in order
    Log log;
    // logText is matched as a substring, so a row can check just a function signature, just the
    // argument list, or both.
    const char* logText; // must appear in the one log line, when logged
};

// Worked examples: ext_ctrl:300 gives 300 mod 256 = 44 and -1 gives 255. The switches keep the low
// 8 bits, so nb:256 and transceiver:65280 (0xFF00) are false while anf:257 is true. volume:1e309
// overflows a double, so only the first volume is emitted.
const FrameCase frameCases[] = {
    // Keywords in any case; values keep theirs; empty pieces and extra colons
    {"FPS:25;", "fps(25)", Log::None, ""},
    {"use_codec:opus", "codec('opus')", Log::None, ""},
    {"UsE_CoDeC:Opus;", "codec('Opus')", Log::None, ""},
    {"fps::25;", "fps(25)", Log::None, ""},
    {"filter:100:200;", "", Log::None, ""},
    {"fps:25;spectr:4096;volume:-6", "fps(25) spectr(4096) volume(-6)", Log::None, ""},
    {";;fps:1;;;fps:2;", "fps(1) fps(2)", Log::None, ""},
    {"", "", Log::None, ""},
    {";", "", Log::None, ""},
    {";;;", "", Log::None, ""},
    {":;::;fps:5", "fps(5)", Log::None, ""},
    {"fps: 25;", "fps(25)", Log::None, ""},
    // Keywords alone, with and without colon
    {"stop", "stop()", Log::None, ""},
    {"stop:", "stop()", Log::None, ""},
    {"stop;", "stop()", Log::None, ""},
    {"stop:1;", "", Log::None, ""},
    {"state;STATE:;state:x", "state() state()", Log::None, ""},
    {"codecs;codecs:1", "codecs()", Log::None, ""},
    {"device_end;device_end:1", "deviceEnd()", Log::None, ""},
    {"preamps_available:-20,0;preamps_available", "", Log::None, ""},
    {"fps;osc;tx;cw_param:", "", Log::None, ""},
    {"devices;", "devices(access-1)", Log::None, ""},
    {"devices:2;", "devices(access2)", Log::None, ""},
    {"devices:,;", "devices(access-1)", Log::None, ""},
    {"devices:1,2;", "", Log::None, ""},
    {"devices:x;", "", Log::Debug, "void CmdParser::devicesList(const QStringList&) Error arguments: (\"x\")"},
    // Wrong counts are silent (except "device")
    {"fps:,,;", "", Log::None, ""},
    {"fps:1,2;filter:1;ext_ctrl:1;start:a;codec:a", "", Log::None, ""},
    {"device:m,s,a,p", "newDevice('m','s','a','p')", Log::None, ""},
    {"device:m,s", "", Log::Warning, "void CmdParser::device(const QStringList&) Error command:"},
    {"mute:1;sdr_info:a,b,c;mute", "", Log::None, ""},
    // Unknown keywords
    {"Xyz:1,2;", "", Log::Warning, "Get error command: (\"Xyz\", \"1,2\")"},
    {" fps:25", "", Log::Warning, "Get error command: (\" fps\", \"25\")"},
    // int
    {"fps:2147483647;fps:-2147483648", "fps(2147483647) fps(-2147483648)", Log::None, ""},
    {"fps:2147483648", "", Log::Debug, "void CmdParser::fps(const QStringList&) Error arguments:"},
    {"spectr:0x10", "", Log::Debug, "Error arguments:"},
    {"mod:99;agc_mode:-3", "modulation(mod99) agcMode(agc-3)", Log::None, ""},
    {"sample_rate:2;front_end:3;audio_bitrate:32000;audio_channels:1",
     "sampleRate(2) frontEnd(3) audioBitrate(32000) audioChannels(1)", Log::None, ""},
    {"lpf:2;lpf:0;pll:-1;pll:0", "lpf(true) lpf(false) pll(true) pll(false)", Log::None, ""},
    {"start:ABC123,2", "start('ABC123',2)", Log::None, ""},
    {"start:ABC123,x", "", Log::Debug, "void CmdParser::start(const QStringList&) Error arguments:"},
    // double, non-finite refused
    {"heterodyne:-1500.5;osc:7100000;agc_gain:80;smeter:-73.5",
     "heterodyne(-1500.5) osc(7100000) agcGain(80) smeter(-73.5)", Log::None, ""},
    {"filter:-3000,3000", "filter(-3000,3000)", Log::None, ""},
    {"volume:1e308;volume:1e309", "volume(1e+308)", Log::Debug, "void CmdParser::volume(const QStringList&) Error arguments:"},
    {"volume:nan", "", Log::Debug, "Error arguments:"},
    {"heterodyne:inf", "", Log::Debug, "Error arguments:"},
    {"osc:-inf", "", Log::Debug, "Error arguments:"},
    {"filter:0,NaN", "", Log::Debug, "void CmdParser::filter(const QStringList&) Error arguments:"},
    {"filter:x,nan", "", Log::Debug, "(\"x\", \"nan\")"},
    // float
    {"preamp:2.9;tx_drive:0.5;tx_power:5;tx_swr:1.5;sdr_temp:41.37;sdr_supply_voltage:13.8;sdr_supply_current:2",
     "preamp(2.9f) txDrive(0.5f) txPower(5f) txSwr(1.5f) sdrTemp(41.37f) sdrVoltage(13.8f) sdrCurrent(2f)", Log::None, ""},
    {"preamp:1e39", "", Log::Debug, "void CmdParser::preamp(const QStringList&) Error arguments:"},
    {"tx_drive:inf", "", Log::Debug, "Error arguments:"},
    {"sample_rate_available:48000,x,96000;", "rateAvailable(48000f) rateAvailable(96000f)", Log::None, ""},
    {"sample_rate_available:nan,1e39,39062.5", "rateAvailable(39062.5f)", Log::None, ""},
    // unsigned switches: low 8 bits
    {"nb:256;nb:1;nb:4294967295", "nb(false) nb(true) nb(true)", Log::None, ""},
    {"nb:-1;", "", Log::Debug, "void CmdParser::nb(const QStringList&) Error arguments:"},
    {"nb:4294967296;", "", Log::Debug, "Error arguments:"},
    {"anf:257;anf:512", "anf(true) anf(false)", Log::None, ""},
    {"pa_key:1;pa_key:768", "pa(true) pa(false)", Log::None, ""},
    {"transceiver:65535;transceiver:65280", "transceiver(true) transceiver(false)", Log::None, ""},
    {"transceiver:65536", "", Log::Debug, "void CmdParser::transceiver(const QStringList&) Error arguments:"},
    // ext_ctrl modulo 256
    {"ext_ctrl:300,2;", "extCtrl(44u,2u)", Log::None, ""},
    {"ext_ctrl:-1,256;", "extCtrl(255u,0u)", Log::None, ""},
    {"ext_ctrl:x,2;", "", Log::Debug, "void CmdParser::extCtrl(const QStringList&) Error arguments:"},
    // tx and tx_tone: 16-bit state, optional frequency
    {"tx:1;", "tx(true,0)", Log::None, ""},
    {"tx:1,7100000;", "tx(true,7100000)", Log::None, ""},
    {"tx:256;tx:257,1.5", "tx(false,0) tx(true,1.5)", Log::None, ""},
    {"tx:1,abc;", "", Log::Debug, "void CmdParser::tx(const QStringList&) Error arguments:"},
    {"tx:1,nan;", "", Log::Debug, "Error arguments:"},
    {"tx:65536", "", Log::Debug, "Error arguments:"},
    {"tx:-1", "", Log::Debug, "Error arguments:"},
    {"tx:1,2,3;", "", Log::None, ""},
    {"tx_tone:1,700;tx_tone:0", "txTone(true,700) txTone(false,0)", Log::None, ""},
    {"tx_tone:x", "", Log::Debug, "void CmdParser::txTone(const QStringList&) Error arguments:"},
    // stream_iq is converted without a test
    {"stream_iq:abc;", "streamIq(false)", Log::None, ""},
    {"stream_iq:5;stream_iq:0", "streamIq(true) streamIq(false)", Log::None, ""},
    // text values pass unchanged: cw_param keeps order and is not bounded here
    {"cw_param:1,0,10,1,0,99,-5,30,95;", "cwParam([1|0|10|1|0|99|-5|30|95])", Log::None, ""},
    {"cw_param:1,0,10,1,0,fast,50,0,5", "cwParam([1|0|10|1|0|fast|50|0|5])", Log::None, ""},
    {"cw_param:1,0,10;cw_param:1,2,3,4,5,6,7,8,9,10", "", Log::None, ""},
    {"cw_keyer:rm_cw=15_2_1_0;CW_KEYER:RM_CW=1", "cwKeyer('rm_cw=15_2_1_0') cwKeyer('RM_CW=1')", Log::None, ""},
    {"codec:Opus,losy", "newCodec('Opus','losy')", Log::None, ""},
    // a bad command in the middle stops only itself
    {"fps:x;fps:30", "fps(30)", Log::Debug, "Error arguments: (\"x\")"},
};

// One parser per frame: nothing may carry over from one case to the next.
TEST(CmdParser, FramesGiveTypedSignalsAndBadCommandsAreLogged)
{
    // Every row gets its own parser, recorder and capture, so a failing row cannot leak signals or
    // log lines into the next one.
    for (const FrameCase& c : frameCases) {
        // The trace adds the frame text to every failure message, since the rows carry no names.
        SCOPED_TRACE(std::string("frame: \"") + c.frame + "\"");
        CmdParser parser;
        Recorder recorder(parser);
        LogCapture log;

        // Frames are read as UTF-8 to match how the table literals are written.
        parser.parseMessage(QString::fromUtf8(c.frame));

        EXPECT_EQ(recorder.events(), QString::fromLatin1(c.events));
        // records() is static. The checks below assume that it holds only the lines logged since
        // this iteration's LogCapture was made.
        const auto& records = LogCapture::records();
        if (c.log == Log::None) {
            // value(0) returns a default record when the list is empty, so the failure message can
            // be built safely.
            EXPECT_TRUE(records.isEmpty()) << "logged: " << records.value(0).text.toStdString();
            continue;
        }
        // A logged row must log exactly one line, even when its frame holds several commands.
        EXPECT_EQ(records.size(), 1);
        // EXPECT_EQ does not stop the test, so this guard keeps first() from being called on an
        // empty list.
        if (records.isEmpty())
            continue;
        // Log::Warning maps to QtWarningMsg and every other logged row to QtDebugMsg. In the
        // table, unknown keywords and a wrong argument count for "device" warn, while bad values
        // log at debug level.
        EXPECT_EQ(records.first().type, c.log == Log::Warning ? QtWarningMsg : QtDebugMsg);
        EXPECT_TRUE(records.first().text.contains(QString::fromUtf8(c.logText)))
            << "logged: " << records.first().text.toStdString();
    }
}

// Checks that string() and mapCmd() are inverses over every Cmd value, and that values outside the
// range map to "unknown".
TEST(CmdParser, KeywordOfEveryValueAndBack)
{
    // The protocol's keyword table, in command-value order.
    const char* const expected[] = {
        "heterodyne", "mod", "state", "devices", "device", "start", "stop", "fps", "spectr", "osc",
        "codecs", "codec", "use_codec", "volume", "agc_gain", "agc_mode", "filter", "audio_bitrate",
        "audio_channels", "preamp", "lpf", "pll", "mute", "sdr_info", "smeter", "ext_ctrl",
        "sample_rate", "nb", "anf", "tx", "transceiver", "sample_rate_available", "preamps_available",
        "device_end", "tx_power", "tx_swr", "sdr_temp", "sdr_supply_voltage", "sdr_supply_current",
        "tx_drive", "tx_tone", "pa_key", "front_end", "cw_keyer", "cw_param", "stream_iq"};
    // Adding a keyword to the enumeration without adding it to this table breaks the build rather
    // than the test run.
    static_assert(sizeof(expected) / sizeof(expected[0]) == CmdParser::CmdCount, "46 keywords");

    // mapCmd() goes from keyword to Cmd. A size equal to CmdCount together with a match for every
    // keyword shows that the map has no duplicates and no extra keys.
    const auto& map = CmdParser::mapCmd();
    ASSERT_EQ(map.size(), CmdParser::CmdCount);
    for (int i = 0; i < CmdParser::CmdCount; ++i) {
        const auto cmd = static_cast<CmdParser::Cmd>(i);
        EXPECT_EQ(CmdParser::string(cmd), QString::fromLatin1(expected[i])) << i;
        // The default Cmd(-1) is never a valid command, so a missing key cannot compare equal by
        // accident.
        EXPECT_EQ(map.value(CmdParser::string(cmd), CmdParser::Cmd(-1)), cmd) << i;
    }
    EXPECT_EQ(CmdParser::string(CmdParser::Cmd::TxPower), "tx_power");
    EXPECT_EQ(int(CmdParser::Cmd::StreamIq), 45);
    // Both neighbours of the valid range, -1 and 46 (CmdCount), are checked.
    EXPECT_EQ(CmdParser::string(CmdParser::Cmd(-1)), "unknown");
    EXPECT_EQ(CmdParser::string(CmdParser::Cmd(46)), "unknown");
    // Registration has to report the qualified name, the one used when a Cmd travels through Qt's
    // meta-type system.
    EXPECT_STREQ(QMetaType::typeName(qRegisterMetaType<CmdParser::Cmd>()), "CmdParser::Cmd");
}

// One frame can be megabytes: what reaches the log stays short, and a frame full of bad
// commands gives a handful of lines, not one per command.
TEST(CmdParser, LogFromHostileFramesIsBounded)
{
    CmdParser parser;
    Recorder recorder(parser);
    LogCapture log;

    // 1 << 20 gives a 1,048,576-character value, far above the 600-character limit checked below.
    const QString huge(1 << 20, QLatin1Char('A'));
    QStringList many;
    for (int i = 0; i < 5000; ++i)
        many << QString::number(i);
    // Each of these four frames holds one bad command: an unknown keyword, "device" with 5000
    // arguments, a tx frequency that is not a number, and ext_ctrl arguments that are not numbers.
    // That makes the expected count four.
    parser.parseMessage(huge + ":" + huge);
    parser.parseMessage("device:" + many.join(','));
    parser.parseMessage("tx:1," + huge);
    // Joining with an empty separator fuses 0 to 4999 into one long string of digits.
    parser.parseMessage("ext_ctrl:" + huge + "," + many.join(QString()));
    ASSERT_EQ(LogCapture::records().size(), 4);
    for (const auto& r : LogCapture::records())
        EXPECT_LT(r.text.size(), 600) << r.text.left(100).toStdString();

    // The clear resets the count, so the limit check below sees only the next frame's lines.
    LogCapture::clear();
    QString frame;
    for (int i = 0; i < 10000; ++i)
        frame += "bogus" + QString::number(i) + ":1;fps:x;";
    frame += "fps:30";
    parser.parseMessage(frame);
    // The valid command at the end is still parsed after 20,000 failures.
    EXPECT_EQ(recorder.events(), "fps(30)");
    ASSERT_LE(LogCapture::records().size(), 10);
    // 20,000 bad commands minus 19,992 not logged leaves 8 logged one by one. The summary line
    // makes 9, which is within the limit of 10.
    EXPECT_TRUE(LogCapture::records().last().text.contains("not logged: 19992"))
        << LogCapture::records().last().text.toStdString();

    // The limit belongs to one frame: the next frame logs again.
    LogCapture::clear();
    // One bad command in a new frame is logged again, so the limit is counted per call to
    // parseMessage.
    parser.parseMessage("bogus:1");
    EXPECT_EQ(LogCapture::records().size(), 1);
}

} // namespace
