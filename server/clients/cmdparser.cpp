/*
 * Turns a client's text frames into signals, one per valid command. parseMessage splits a frame on
 * ';', and parseCmd splits each piece on ':' and looks up its lowercased keyword in a map built
 * from the keyword table. A bare keyword goes to actWithoutValues; otherwise dispatch hands the
 * comma-split values to a handler. Each handler checks the value count, converts the values and
 * emits only when all of them parse. A bad command is dropped, and logging of bad commands is
 * limited per frame by mayLog and shortened by logSafe.
 */
#include "cmdparser.h"

#include <QDebug>
#include <QtMath>

namespace {

// Keywords in command-value order: the position is the CmdParser::Cmd value.
const char* const keywords[CmdParser::CmdCount] = {
    "heterodyne",
    "mod",
    "state",
    "devices",
    "device",
    "start",
    "stop",
    "fps",
    "spectr",
    "osc",
    "codecs",
    "codec",
    "use_codec",
    "volume",
    "agc_gain",
    "agc_mode",
    "filter",
    "audio_bitrate",
    "audio_channels",
    "preamp",
    "lpf",
    "pll",
    "mute",
    "sdr_info",
    "smeter",
    "ext_ctrl",
    "sample_rate",
    "nb",
    "anf",
    "tx",
    "transceiver",
    "sample_rate_available",
    "preamps_available",
    "device_end",
    "tx_power",
    "tx_swr",
    "sdr_temp",
    "sdr_supply_voltage",
    "sdr_supply_current",
    "tx_drive",
    "tx_tone",
    "pa_key",
    "front_end",
    "cw_keyer",
    "cw_param",
    "stream_iq",
};

// A bad command is logged with what the client sent; one frame can be megabytes, so
// the logged copy is cut short.
constexpr int LogTextBudget = 200;
// At most this many items of a bad command are logged, then an ellipsis.
constexpr int LogItemBudget = 16;
// Bad commands logged per frame; past this they are only counted in m_unlogged.
constexpr int LogLinesPerFrame = 8;

// Copies items until either budget runs out. An item longer than the text left is cut to fit and
// marked '...', and one more '...' follows if items remain. For example, items of 150, 100 and 10
// characters give the first whole (50 left), the second cut to 50 characters plus '...', then
// '...'.
QStringList logSafe(const QStringList& list)
{
    QStringList out;
    int left = LogTextBudget;
    for (const QString& item : list) {
        // Checked before each item, so 17 or more items give 16 items then '...', while exactly 16
        // give no ellipsis. A budget used up exactly by a whole item also ends with '...'.
        if (out.size() == LogItemBudget || left <= 0) {
            out << QStringLiteral("...");
            break;
        }
        if (item.size() > left) {
            out << item.left(left) + QStringLiteral("...");
            left = 0;
            if (out.size() < list.size())
                out << QStringLiteral("...");
            break;
        }
        out << item;
        left -= item.size();
    }
    return out;
}

// Conversions in the C locale; non-finite numbers are refused so that no NaN or
// infinity ever reaches the DSP or a driver.
bool toValue(const QString& s, double& out)
{
    bool ok = false;
    out = s.toDouble(&ok);
    return ok && qIsFinite(out);
}

bool toValue(const QString& s, float& out)
{
    bool ok = false;
    out = s.toFloat(&ok);
    return ok && qIsFinite(out);
}

bool toValue(const QString& s, int& out)
{
    bool ok = false;
    out = s.toInt(&ok, 10);
    return ok;
}

bool toValue(const QString& s, uint& out)
{
    bool ok = false;
    out = s.toUInt(&ok, 10);
    return ok;
}

bool toValue(const QString& s, ushort& out)
{
    bool ok = false;
    // Values above 65535 fail rather than wrap, so a state of 70000 is refused.
    out = s.toUShort(&ok, 10);
    return ok;
}

// Switches carried in an unsigned value look at its low byte only: 256 is off.
template <typename T>
bool lowByteFlag(T value)
{
    // The argument 511 gives 255, which is on; 512 gives 0, which is off.
    return (value & 0xFFu) != 0;
}

} // namespace

CmdParser::CmdParser(QObject* parent) : QObject(parent) {}

const QMap<QString, CmdParser::Cmd>& CmdParser::mapCmd()
{
    // Built once on first use; function-local statics initialise thread-safely, so parsers in
    // several worker threads can share the map.
    static const QMap<QString, Cmd> map = [] {
        QMap<QString, Cmd> m;
        for (int i = 0; i < CmdCount; ++i)
            m.insert(QString::fromLatin1(keywords[i]), static_cast<Cmd>(i));
        return m;
    }();
    return map;
}

QString CmdParser::string(CmdParser::Cmd cmd)
{
    const int value = static_cast<int>(cmd);
    // Guards the table index against a cast from an out-of-range value.
    if (value < 0 || value >= CmdCount)
        return QStringLiteral("unknown");
    return QString::fromLatin1(keywords[value]);
}

void CmdParser::parseMessage(QString message)
{
    // A slot reached from a signal of this frame could feed another frame in; keep the
    // outer frame's log budget intact.
    const int savedBudget = m_logBudget;
    const int savedUnlogged = m_unlogged;
    // Each frame starts with a fresh budget. A negative budget, as mayLog reads it, means no
    // limit.
    m_logBudget = LogLinesPerFrame;
    m_unlogged = 0;

    // Empty pieces are dropped, so a trailing ';' or 'state;;' yields no empty command.
    const QStringList pieces = message.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces)
        parseCmd(piece);

    if (m_unlogged > 0)
        qWarning() << Q_FUNC_INFO << "Bad commands in this frame not logged:" << m_unlogged;
    m_logBudget = savedBudget;
    m_unlogged = savedUnlogged;
}

void CmdParser::parseCmd(const QString& cmd)
{
    // Empty parts are dropped, so 'fps::30' reads as 'fps:30'. Only the first two parts are used,
    // so text after a second colon is ignored.
    const QStringList parts = cmd.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return; // only colons: no keyword to read

    const auto& map = mapCmd();
    // Keywords match case-insensitively because the table is lowercase and the input is
    // lowercased.
    const auto it = map.constFind(parts.first().toLower());
    if (it == map.constEnd()) {
        if (mayLog())
            qWarning() << Q_FUNC_INFO << "Get error command:" << logSafe(parts);
        return;
    }
    // Only five keywords act when bare; 'volume' alone, for instance, does nothing.
    if (parts.size() == 1) {
        actWithoutValues(it.value());
        return;
    }
    // The value list may be empty: 'devices:,' splits to no values. Each handler decides what that
    // means.
    dispatch(it.value(), parts.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts));
}

void CmdParser::actWithoutValues(Cmd cmd)
{
    switch (cmd) {
    case Cmd::State:
        emit state();
        break;
    case Cmd::Devices:
        // A bare 'devices' asks for every access type.
        emit devices(SdrHardwareAbstract::Any);
        break;
    case Cmd::Stop:
        emit stopChanged();
        break;
    case Cmd::Codecs:
        emit codecs();
        break;
    case Cmd::DeviceEnd:
        emit deviceEndChanged();
        break;
    default:
        break;
    }
}

void CmdParser::dispatch(Cmd cmd, const QStringList& values)
{
    switch (cmd) {
    case Cmd::Heterodyne: heterodyne(values); break;
    case Cmd::Mod: mod(values); break;
    case Cmd::Devices: devicesList(values); break;
    case Cmd::Device: device(values); break;
    case Cmd::Start: start(values); break;
    case Cmd::Fps: fps(values); break;
    case Cmd::Spectr: spectr(values); break;
    case Cmd::Osc: osc(values); break;
    case Cmd::Codec: codec(values); break;
    case Cmd::UseCodec: useCodec(values); break;
    case Cmd::Volume: volume(values); break;
    case Cmd::AgcGain: agcGain(values); break;
    case Cmd::AgcMode: agcMode(values); break;
    case Cmd::Filter: filter(values); break;
    case Cmd::AudioBitrate: audioBitrate(values); break;
    case Cmd::AudioChannels: audioChannels(values); break;
    case Cmd::Preamp: preamp(values); break;
    case Cmd::Lpf: lpf(values); break;
    case Cmd::Pll: pll(values); break;
    case Cmd::Mute: mute(values); break;
    case Cmd::SdrInfo: sdrInfo(values); break;
    case Cmd::Smeter: sMeter(values); break;
    case Cmd::ExtCtrl: extCtrl(values); break;
    case Cmd::SampleRate: sampleRate(values); break;
    case Cmd::Nb: nb(values); break;
    case Cmd::Anf: anf(values); break;
    case Cmd::Tx: tx(values); break;
    case Cmd::Transceiver: transceiver(values); break;
    case Cmd::SampleRateAvailable: sampleRateAvailable(values); break;
    case Cmd::TxPower: txPower(values); break;
    case Cmd::TxSwr: txSwr(values); break;
    case Cmd::SdrTemp: sdrTemp(values); break;
    case Cmd::SdrSupplyVoltage: sdrSupplyVoltage(values); break;
    case Cmd::SdrSupplyCurrent: sdrSupplyCurrent(values); break;
    case Cmd::TxDrive: txDrive(values); break;
    case Cmd::TxTone: txTone(values); break;
    case Cmd::PaKey: paKey(values); break;
    case Cmd::FrontEnd: onFrontEnd(values); break;
    case Cmd::CwKeyer: onCwKeyer(values); break;
    case Cmd::CwParam: onCwParam(values); break;
    case Cmd::StreamIq: onSendIQ(values); break;
    // Keywords without values act only when they stand alone.
    case Cmd::State:
    case Cmd::Stop:
    case Cmd::Codecs:
    // 'preamps_available' is recognised but acts in neither form.
    case Cmd::PreampsAvailable:
    case Cmd::DeviceEnd:
        break;
    }
}

bool CmdParser::mayLog()
{
    // Outside a budgeted frame every bad command is logged.
    if (m_logBudget < 0)
        return true;
    // Once the frame's budget is spent, bad commands are only counted, and parseMessage reports
    // the count at the end.
    if (m_logBudget == 0) {
        ++m_unlogged;
        return false;
    }
    --m_logBudget;
    return true;
}

template <typename... T>
bool CmdParser::convert(const char* handler, const QStringList& values, T&... out)
{
    int i = 0;
    // Fills the outputs left to right from the values, and && stops at the first failure. Callers
    // check the value count first, since each output reads one item with at(). For example, filter
    // with '300,x' sets low to 300, then fails on high.
    const bool ok = (toValue(values.at(i++), out) && ...);
    // mayLog is reached only on failure, so good commands never use up the log budget.
    if (!ok && mayLog())
        qDebug() << handler << "Error arguments:" << logSafe(values);
    return ok;
}

// 'tx:1' gives on with frequency 0, and 'tx:1,7100000' gives on with that frequency. No values, or
// more than two, fail without a log line.
bool CmdParser::txValues(const char* handler, const QStringList& values, bool& state, double& freq)
{
    ushort raw = 0;
    freq = 0.0;
    if (values.size() == 1) {
        if (!convert(handler, values, raw))
            return false;
    } else if (values.size() == 2) {
        if (!convert(handler, values, raw, freq))
            return false;
    } else {
        return false;
    }
    // Only the low byte of the state decides on or off.
    state = lowByteFlag(raw);
    return true;
}

void CmdParser::heterodyne(const QStringList& values)
{
    double freq = 0.0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, freq))
        emit heterodyneChanged(freq);
}

void CmdParser::mod(const QStringList& values)
{
    int mode = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, mode))
        emit modulationChanged(static_cast<DspChannelAbstract::Modulation>(mode));
}

void CmdParser::devicesList(const QStringList& values)
{
    // "devices:," carries an empty list, which asks for every device like "devices;".
    int type = SdrHardwareAbstract::Any;
    // More than one value is dropped silently.
    if (values.size() > 1)
        return;
    if (values.size() == 1 && !convert(Q_FUNC_INFO, values, type))
        return;
    emit devices(static_cast<SdrHardwareAbstract::AccessType>(type));
}

void CmdParser::device(const QStringList& values)
{
    // The four values are passed on as text, unconverted.
    if (values.size() != 4) {
        if (mayLog())
            qWarning() << Q_FUNC_INFO << "Error command: " << logSafe(values);
        return;
    }
    emit newDevice(values.at(0), values.at(1), values.at(2), values.at(3));
}

void CmdParser::start(const QStringList& values)
{
    // Takes a device serial and a number; only the number is converted, and a wrong count is
    // dropped without logging.
    if (values.size() != 2)
        return;
    int value = 0;
    if (!toValue(values.at(1), value)) {
        if (mayLog())
            qDebug() << Q_FUNC_INFO << "Error arguments:" << logSafe(values);
        return;
    }
    emit startChanged(values.at(0), value);
}

void CmdParser::fps(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit fpsChanged(value);
}

void CmdParser::spectr(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit spectrSizeChanged(value);
}

void CmdParser::osc(const QStringList& values)
{
    double freq = 0.0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, freq))
        emit oscChanged(freq);
}

void CmdParser::codec(const QStringList& values)
{
    if (values.size() == 2)
        emit newCodec(values.at(0), values.at(1));
}

void CmdParser::useCodec(const QStringList& values)
{
    if (values.size() == 1)
        emit codecChanged(values.at(0));
}

void CmdParser::volume(const QStringList& values)
{
    double value = 0.0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit volumeChanged(value);
}

void CmdParser::agcGain(const QStringList& values)
{
    double value = 0.0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit agcGainChanged(value);
}

void CmdParser::agcMode(const QStringList& values)
{
    int mode = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, mode))
        emit agcModeChanged(static_cast<DspChannelAbstract::AgcMode>(mode));
}

void CmdParser::filter(const QStringList& values)
{
    double low = 0.0;
    double high = 0.0;
    if (values.size() == 2 && convert(Q_FUNC_INFO, values, low, high))
        emit filterChanged(low, high);
}

void CmdParser::audioBitrate(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit audioBitrateChanged(value);
}

void CmdParser::audioChannels(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit audioChannelsChanged(value);
}

void CmdParser::preamp(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit preampChanged(value);
}

void CmdParser::lpf(const QStringList& values)
{
    int value = 0;
    // Any nonzero value switches on here, unlike lowByteFlag: 256 is on for lpf but off for nb.
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit lpfChanged(value != 0);
}

void CmdParser::pll(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit pllChanged(value != 0);
}

void CmdParser::mute(const QStringList& values)
{
    Q_UNUSED(values)
}

void CmdParser::sdrInfo(const QStringList& values)
{
    Q_UNUSED(values)
}

void CmdParser::sMeter(const QStringList& values)
{
    double value = 0.0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit sMeterChanged(value);
}

void CmdParser::extCtrl(const QStringList& values)
{
    int rx = 0;
    int tx = 0;
    // Each value keeps its low byte only, so 511 becomes 255.
    if (values.size() == 2 && convert(Q_FUNC_INFO, values, rx, tx))
        emit extCtrlChanged(static_cast<uchar>(rx & 0xFF), static_cast<uchar>(tx & 0xFF));
}

void CmdParser::sampleRate(const QStringList& values)
{
    int index = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, index))
        emit sampleRateChanged(index);
}

void CmdParser::nb(const QStringList& values)
{
    uint value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit nbChanged(lowByteFlag(value));
}

void CmdParser::anf(const QStringList& values)
{
    uint value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit anfChanged(lowByteFlag(value));
}

void CmdParser::tx(const QStringList& values)
{
    bool on = false;
    double freq = 0.0;
    if (txValues(Q_FUNC_INFO, values, on, freq))
        emit txChanged(on, freq);
}

void CmdParser::transceiver(const QStringList& values)
{
    ushort value = 0;
    // Values outside 0 to 65535 fail conversion; within range, only the low byte counts.
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit transceiverChanged(lowByteFlag(value));
}

void CmdParser::sampleRateAvailable(const QStringList& values)
{
    // Each rate is converted on its own; bad ones are skipped, so '48000,x,96000' emits twice.
    for (const QString& text : values) {
        float rate = 0.0f;
        if (toValue(text, rate))
            emit sampleRateAvailableChanged(rate);
    }
}

void CmdParser::txPower(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit txPowerChanged(value);
}

void CmdParser::txSwr(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit txSwrChanged(value);
}

void CmdParser::sdrTemp(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit sdrTempChanged(value);
}

void CmdParser::sdrSupplyVoltage(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit sdrSupplyVoltageChanged(value);
}

void CmdParser::sdrSupplyCurrent(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit sdrSupplyCurrentChanged(value);
}

void CmdParser::txDrive(const QStringList& values)
{
    float value = 0.0f;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit txDriveChanged(value);
}

void CmdParser::txTone(const QStringList& values)
{
    bool on = false;
    double freq = 0.0;
    if (txValues(Q_FUNC_INFO, values, on, freq))
        emit txToneChanged(on, freq);
}

void CmdParser::paKey(const QStringList& values)
{
    uint value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit paChanged(lowByteFlag(value));
}

void CmdParser::onFrontEnd(const QStringList& values)
{
    int value = 0;
    if (values.size() == 1 && convert(Q_FUNC_INFO, values, value))
        emit frontEndChanged(value);
}

void CmdParser::onCwKeyer(const QStringList& values)
{
    // A message containing a comma splits into several values and is dropped; text after a further
    // colon is already lost in parseCmd.
    if (values.size() == 1)
        emit cwKeyerMessage(values.at(0));
}

void CmdParser::onCwParam(const QStringList& values)
{
    // Exactly nine values are required, and they are passed on as text.
    if (values.size() == 9)
        emit cwParamChanged(values);
}

void CmdParser::onSendIQ(const QStringList& values)
{
    // Deliberately unchecked: anything that is not a number switches the stream off.
    if (values.size() == 1)
        emit sendStreamIQ(values.at(0).toInt(nullptr, 10) != 0);
}
