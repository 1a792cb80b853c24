#ifndef CMDPARSER_H
#define CMDPARSER_H

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include "dspchannelabstract.h"
#include "norlundcomplex.h"
#include "sdrhardwareabstract.h"

// Turns the text frames of one client connection into typed requests. A frame holds
// commands separated by ";", each a keyword, optionally ":" and comma-separated values.
// Every accepted command becomes one signal, emitted before parseMessage returns; a bad
// command is dropped with at most one (bounded) log line and is never answered.
class CmdParser : public QObject
{
    Q_OBJECT
public:
    // Values are fixed: they index the keyword table and travel as integers.
    enum class Cmd : int {
        Heterodyne = 0,
        Mod,
        State,
        Devices,
        Device,
        Start,
        Stop,
        Fps,
        Spectr,
        Osc,
        Codecs,
        Codec,
        UseCodec,
        Volume,
        AgcGain,
        AgcMode,
        Filter,
        AudioBitrate,
        AudioChannels,
        Preamp,
        Lpf,
        Pll,
        Mute,
        SdrInfo,
        Smeter,
        ExtCtrl,
        SampleRate,
        Nb,
        Anf,
        Tx,
        Transceiver,
        SampleRateAvailable,
        PreampsAvailable,
        DeviceEnd,
        TxPower,
        TxSwr,
        SdrTemp,
        SdrSupplyVoltage,
        SdrSupplyCurrent,
        TxDrive,
        TxTone,
        PaKey,
        FrontEnd,
        CwKeyer,
        CwParam,
        StreamIq
    };
    Q_ENUM(Cmd)

    static constexpr int CmdCount = 46;

    explicit CmdParser(QObject* parent = nullptr);

    // Lower-case keyword -> command. Built on first use and read-only afterwards, so
    // every client thread may read it without a lock.
    static const QMap<QString, Cmd>& mapCmd();
    // The keyword of a command value, "unknown" for a value outside the table.
    static QString string(CmdParser::Cmd cmd);

    // One command: the text between two ";" of a frame.
    void parseCmd(const QString& cmd);

public slots:
    void parseMessage(QString message);

signals:
    void heterodyneChanged(Real freq);
    void modulationChanged(DspChannelAbstract::Modulation mode);
    void state();
    void devices(SdrHardwareAbstract::AccessType type);
    void newDevice(QString model, QString serial, QString address, QString port);
    void startChanged(QString serial, int value);
    void stopChanged();
    void fpsChanged(int fps);
    void spectrSizeChanged(int size);
    void oscChanged(double freq);
    void codecs();
    void newCodec(QString name, QString type);
    void codecChanged(QString name);
    void volumeChanged(Real value);
    void agcGainChanged(Real value);
    void agcModeChanged(DspChannelAbstract::AgcMode mode);
    void filterChanged(Real low, Real high);
    void audioBitrateChanged(int value);
    void audioChannelsChanged(int value);
    void preampChanged(float preamp);
    void lpfChanged(bool lpf);
    void pllChanged(bool pll);
    void sMeterChanged(Real value);
    void extCtrlChanged(uchar rx, uchar tx);
    void sampleRateChanged(int index);
    void nbChanged(bool state);
    void anfChanged(bool state);
    void txChanged(bool state, double freq);
    void transceiverChanged(bool state);
    void sampleRateAvailableChanged(float value);
    void deviceEndChanged();
    void txPowerChanged(float value);
    void txSwrChanged(float value);
    void sdrTempChanged(float value);
    void sdrSupplyVoltageChanged(float value);
    void sdrSupplyCurrentChanged(float value);
    void txDriveChanged(float value);
    void txToneChanged(bool state, double freq);
    void paChanged(bool state);
    void frontEndChanged(int value);
    void cwKeyerMessage(QString message);
    void cwParamChanged(QStringList params);
    void sendStreamIQ(bool state);

private:
    void actWithoutValues(Cmd cmd);
    void dispatch(Cmd cmd, const QStringList& values);

    void heterodyne(const QStringList& values);
    void mod(const QStringList& values);
    void devicesList(const QStringList& values);
    void device(const QStringList& values);
    void start(const QStringList& values);
    void fps(const QStringList& values);
    void spectr(const QStringList& values);
    void osc(const QStringList& values);
    void codec(const QStringList& values);
    void useCodec(const QStringList& values);
    void volume(const QStringList& values);
    void agcGain(const QStringList& values);
    void agcMode(const QStringList& values);
    void filter(const QStringList& values);
    void audioBitrate(const QStringList& values);
    void audioChannels(const QStringList& values);
    void preamp(const QStringList& values);
    void lpf(const QStringList& values);
    void pll(const QStringList& values);
    void mute(const QStringList& values);
    void sdrInfo(const QStringList& values);
    void sMeter(const QStringList& values);
    void extCtrl(const QStringList& values);
    void sampleRate(const QStringList& values);
    void nb(const QStringList& values);
    void anf(const QStringList& values);
    void tx(const QStringList& values);
    void transceiver(const QStringList& values);
    void sampleRateAvailable(const QStringList& values);
    void txPower(const QStringList& values);
    void txSwr(const QStringList& values);
    void sdrTemp(const QStringList& values);
    void sdrSupplyVoltage(const QStringList& values);
    void sdrSupplyCurrent(const QStringList& values);
    void txDrive(const QStringList& values);
    void txTone(const QStringList& values);
    void paKey(const QStringList& values);
    void onFrontEnd(const QStringList& values);
    void onCwKeyer(const QStringList& values);
    void onCwParam(const QStringList& values);
    void onSendIQ(const QStringList& values);

    // Converts the values first to last into out...; the first that fails ends the
    // command with a debug line naming the handler.
    template <typename... T>
    bool convert(const char* handler, const QStringList& values, T&... out);
    // Shared by "tx" and "tx_tone": a 16-bit state and an optional frequency.
    bool txValues(const char* handler, const QStringList& values, bool& state, double& freq);

    // A client can put any number of bad commands into one frame: each frame logs at
    // most a few of them and then a single line with the number left unlogged.
    bool mayLog();

    int m_logBudget = -1; // -1: outside parseMessage, no limit
    int m_unlogged = 0;
};

#endif // CMDPARSER_H
