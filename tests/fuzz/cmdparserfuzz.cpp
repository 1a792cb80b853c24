// Fuzz target: one client text frame through the command parser, and every keying
// message it yields through the remote CW keyer.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cmdparser.h"
#include "cwkeyremote.h"

namespace {

// Everything parsed ends up here, so the optimiser cannot drop the parsing.
volatile quint64 sink = 0;

// Adds the raw bit pattern, so values that compare equal as doubles, such as 0.0 and -0.0, still
// change the sink differently. memcpy reads the bits without breaking aliasing rules.
void consume(double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    sink = sink + bits;
}
void consume(float v) { consume(double(v)); }
void consume(int v) { sink = sink + quint64(v); }
void consume(uchar v) { sink = sink + v; }
// False adds 2 rather than 0, so every bool changes the sink.
void consume(bool v) { sink = sink + (v ? 1 : 2); }
void consume(const QString& v) { sink = sink + qHash(v); }
void consume(const QStringList& v)
{
    for (const QString& s : v)
        consume(s);
}
// enable_if limits this template to enum types; otherwise it would compete with the int and uchar
// overloads.
template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>>
void consume(E v)
{
    consume(static_cast<int>(v));
}

// The lambda takes exactly the signal's parameter types, and the fold expression passes each
// argument to the matching consume overload.
template <typename... A>
void hook(CmdParser& p, void (CmdParser::*signal)(A...))
{
    // The connection has no context object, so it stays until the parser is destroyed, which is
    // when the static harness ends.
    QObject::connect(&p, signal, [](A... args) {
        sink = sink + 1;
        (consume(args), ...);
    });
}

struct Harness {
    Harness()
    {
        hook(parser, &CmdParser::heterodyneChanged);
        hook(parser, &CmdParser::modulationChanged);
        hook(parser, &CmdParser::state);
        hook(parser, &CmdParser::devices);
        hook(parser, &CmdParser::newDevice);
        hook(parser, &CmdParser::startChanged);
        hook(parser, &CmdParser::stopChanged);
        hook(parser, &CmdParser::fpsChanged);
        hook(parser, &CmdParser::spectrSizeChanged);
        hook(parser, &CmdParser::oscChanged);
        hook(parser, &CmdParser::codecs);
        hook(parser, &CmdParser::newCodec);
        hook(parser, &CmdParser::codecChanged);
        hook(parser, &CmdParser::volumeChanged);
        hook(parser, &CmdParser::agcGainChanged);
        hook(parser, &CmdParser::agcModeChanged);
        hook(parser, &CmdParser::filterChanged);
        hook(parser, &CmdParser::audioBitrateChanged);
        hook(parser, &CmdParser::audioChannelsChanged);
        hook(parser, &CmdParser::preampChanged);
        hook(parser, &CmdParser::lpfChanged);
        hook(parser, &CmdParser::pllChanged);
        hook(parser, &CmdParser::sMeterChanged);
        hook(parser, &CmdParser::extCtrlChanged);
        hook(parser, &CmdParser::sampleRateChanged);
        hook(parser, &CmdParser::nbChanged);
        hook(parser, &CmdParser::anfChanged);
        hook(parser, &CmdParser::txChanged);
        hook(parser, &CmdParser::transceiverChanged);
        hook(parser, &CmdParser::sampleRateAvailableChanged);
        hook(parser, &CmdParser::deviceEndChanged);
        hook(parser, &CmdParser::txPowerChanged);
        hook(parser, &CmdParser::txSwrChanged);
        hook(parser, &CmdParser::sdrTempChanged);
        hook(parser, &CmdParser::sdrSupplyVoltageChanged);
        hook(parser, &CmdParser::sdrSupplyCurrentChanged);
        hook(parser, &CmdParser::txDriveChanged);
        hook(parser, &CmdParser::txToneChanged);
        hook(parser, &CmdParser::paChanged);
        hook(parser, &CmdParser::frontEndChanged);
        hook(parser, &CmdParser::cwKeyerMessage);
        hook(parser, &CmdParser::cwParamChanged);
        hook(parser, &CmdParser::sendStreamIQ);

        // The keyer is fed from the same signal as the hook. In this single-threaded harness both
        // slots run inside parseMessage.
        QObject::connect(&parser, &CmdParser::cwKeyerMessage, &keyer, &CwKeyRemote::onMessage);
        QObject::connect(&keyer, &CwKeyRemote::lineChanged, [](int line, bool state) {
            consume(line);
            consume(state);
        });
        QObject::connect(&keyer, &CwKeyRemote::keyChanged, [](bool state) { consume(state); });
        QObject::connect(&keyer, &CwKeyRemote::dashDotChanged, [](bool dash, bool dot) {
            consume(dash);
            consume(dot);
        });
    }

    CmdParser parser;
    CwKeyRemote keyer;
};

// The log lines are built (that code is fuzzed too) but not printed.
void quiet(QtMsgType, const QMessageLogContext&, const QString& text)
{
    // Only the message length is used, so the text is built but never written anywhere.
    consume(text.size());
}

} // namespace

// Runs once before any input. argc, argv and the application are static because QCoreApplication
// keeps a reference to argc and must outlive this function.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static int argc = 1;
    static char name[] = "fuzz_cmdparser";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv); // timers of the keyer need an event dispatcher
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input, after the application exists. Parser and keyer state carry over
    // from one input to the next.
    static Harness harness;
    // Inputs above 16 MiB are skipped, which also keeps int(size) below passing a size that does
    // not overflow int.
    if (size > (1u << 24))
        return 0;
    harness.parser.parseMessage(QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)));
    // Plays the changes that are due at once, then ends the session as a detach would.
    QCoreApplication::processEvents();
    // Resets the keyer after each input, so keying state does not leak into the next one.
    harness.keyer.release();
    return 0;
}
