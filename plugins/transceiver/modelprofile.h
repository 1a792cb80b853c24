#ifndef MODELPROFILE_H
#define MODELPROFILE_H

#include <QtGlobal>

#include <array>

// The per-model constants of the three transceiver plug-ins. One code base is built
// three times; each build defines one of VALKOR_TRX_PIMBREL, VALKOR_TRX_TESSMOR or
// VALKOR_TRX_HALVAR, which picks `ModelProfile`. All three profiles stay visible so
// that tests and tools can compare them.

enum class Revision { A, B };

// Command codes and framing of the two protocol revisions.
struct RevisionA {
    static constexpr Revision revision = Revision::A;
    static constexpr quint32 requestStatus = 0; // status word of every request
    static constexpr quint32 successStatus = 0; // status word of a success answer
    static constexpr quint32 bootRequestStatus = 0;
    static constexpr quint32 bootSuccessStatus = 0;
    static constexpr bool requestCrc = true;

    static constexpr quint16 startStream = 0x01;
    static constexpr quint16 stopStream = 0x02;
    static constexpr quint16 setPreamp = 0x04;
    static constexpr quint16 setTrxMode = 0x05;
    static constexpr quint16 setExtCtrl = 0x06;
    static constexpr quint16 setRxFrequency = 0x07;
    static constexpr quint16 setTxFrequency = 0x08;
    static constexpr quint16 readRootCalibrations = 0x0C;
    static constexpr quint16 setDrive = 0x0F;
    static constexpr quint16 setMonEnable = 0x10;
    static constexpr quint16 setMonVolume = 0x11;
    static constexpr quint16 getInfo = 0x12;
    static constexpr quint16 setLpf = 0x13;
    static constexpr quint16 goToBoot = 0x14;
    static constexpr quint16 setExternalReference = 0x15;
    static constexpr quint16 setCwParam = 0x16;
    static constexpr quint16 setKeyer = 0x19;
    static constexpr quint16 setPa = 0x1A;
    static constexpr quint16 setToneMode = 0x1B;

    static constexpr int startStreamPayload = 12;
    static constexpr int calibrationCount = 4;        // doubles kept by the link
    static constexpr int calibrationBlockSize = 316;  // bytes covered by the block CRC
    static constexpr int calibrationTimeoutMs = 1000;
    static constexpr std::array<double, 4> defaultCalibration {30, 20, 15, 1};
};

struct RevisionB {
    static constexpr Revision revision = Revision::B;
    static constexpr quint32 requestStatus = 1;
    static constexpr quint32 successStatus = 1;
    static constexpr quint32 bootRequestStatus = 0;
    static constexpr quint32 bootSuccessStatus = 0;
    static constexpr bool requestCrc = false;

    static constexpr quint16 startStream = 0x01;
    static constexpr quint16 stopStream = 0x02;
    static constexpr quint16 setPreamp = 0x05;
    static constexpr quint16 setTrxMode = 0x06;
    static constexpr quint16 setExtCtrl = 0x07;
    static constexpr quint16 setRxFrequency = 0x08;
    static constexpr quint16 setTxFrequency = 0x09;
    static constexpr quint16 readRootCalibrations = 0x0E;
    static constexpr quint16 setAntSwitchInput = 0x1E;  // first request of the antenna switch
    static constexpr quint16 setAntSwitchOutput = 0x15; // second request
    static constexpr quint16 setDrive = 0x17;
    static constexpr quint16 setMonEnable = 0x18;
    static constexpr quint16 setMonVolume = 0x19;
    static constexpr quint16 getInfo = 0x1A;
    static constexpr quint16 setLpf = 0x1B;
    static constexpr quint16 goToBoot = 0x1C;
    static constexpr quint16 setExternalReference = 0x1D;
    static constexpr quint16 setCwParam = 0x20;
    static constexpr quint16 setKeyer = 0x23;
    static constexpr quint16 setPa = 0x24;
    static constexpr quint16 setToneMode = 0x25;

    static constexpr int startStreamPayload = 50;
    static constexpr int extCtrlSize = 26;
    static constexpr int calibrationCount = 12;
    static constexpr int calibrationBlockSize = 464;
    static constexpr int calibrationTimeoutMs = 20;
    static constexpr std::array<double, 12> defaultCalibration {30, 20, 15, 1, 35, 22, 18, 5, -21, -21, -25, -25};
    // Sample stream types that may reach the control socket; never taken as answers.
    static constexpr std::array<quint16, 5> streamTypes {0x1F00, 0x1F01, 0xFFFC, 0xFFFD, 0xFFFE};
};

// What the three models share.
struct TransceiverCommon {
    static constexpr int deviceType = 1; // SdrDeviceInfoAbstract::Transceiver
    static constexpr int rxCount = 2;
    static constexpr std::array<qint32, 4> preamps {-20, -10, 0, 10};
    static constexpr std::array<std::array<quint32, 8>, 4> timeDelay {{
        {8, 8, 4, 3, 2, 2, 2, 2},
        {5, 4, 4, 3, 2, 2, 2, 1},
        {5, 4, 4, 3, 2, 1, 1, 1},
        {5, 4, 4, 2, 1, 1, 1, 1},
    }};
    static constexpr std::array<qint32, 4> decimateList {0, 1, 2, 3};
    static constexpr std::array<quint8, 4> cicGainList {0, 0, 0, 0};
    static constexpr quint16 controlPort = 50001; // also the discovery port; the stream uses +1
    // Held until the link is opened with a discovered address; nothing is sent there.
    static constexpr const char* defaultAddress = "192.168.16.100";
    static constexpr const char* pluginVersion = "1.0.0";
    static constexpr std::array<const char*, 7> paramKeys {
        "preamp", "osc", "lpf", "pll", "extCtrl_rx", "extCtrl_tx", "pa_key"};
    static constexpr int commandTimeoutMs = 20;
    static constexpr quint8 marker = 0xFF;
};

// The two rate sets: the first revision's model runs at 48 kHz multiples, the second
// revision's models at 39.0625 kHz multiples.
struct Rates48k {
    static constexpr std::array<float, 4> sampleRates {48000.0f, 96000.0f, 192000.0f, 384000.0f};
    static constexpr std::array<const char*, 4> delayTableNames {
        "timeDelay48kHz", "timeDelay96kHz", "timeDelay192kHz", "timeDelay384kHz"};
};

struct Rates39k {
    static constexpr std::array<float, 4> sampleRates {39062.5f, 78125.0f, 156250.0f, 312500.0f};
    static constexpr std::array<const char*, 4> delayTableNames {
        "timeDelay39kHz", "timeDelay78kHz", "timeDelay156kHz", "timeDelay312kHz"};
};

// One model's profile. Its class names and the texts that name it follow from the
// model name; the rest is one row of the table below.
#define VALKOR_TRX_PROFILE(Name, Revision_, Rates, device, boot, serial, fwMajor, fwMinor, family, paramList) \
    struct Name##Profile : TransceiverCommon, Rates {                                                         \
        using Protocol = Revision_;                                                                           \
        static constexpr const char* model = #Name;                                                           \
        static constexpr const char* pluginName = #Name;                                                      \
        static constexpr const char* interfaceClass = #Name "Interface";                                      \
        static constexpr const char* familyClass = "Sdr" #Name;                                               \
        static constexpr const char* driverClass = #Name "Driver";                                            \
        static constexpr const char* controlClass = #Name "Control";                                          \
        static constexpr quint8 deviceId = device;                                                            \
        static constexpr quint8 bootId = boot;                                                                \
        static constexpr const char* serialPrefix = serial;                                                   \
        static constexpr quint16 firmwareMajor = fwMajor;                                                     \
        static constexpr quint16 firmwareMinor = fwMinor;                                                     \
        static constexpr const char* familyText = family;                                                     \
        static constexpr const char* paramListName = paramList;                                               \
        static constexpr const char* missingDeviceWarning = "Pointer pSdr" #Name " is null";                  \
        static constexpr const char* modelMismatchWarning = "Recieve info is not " #Name;                     \
    }

//                 model    protocol   rates     device boot  serial   firmware family      parameter list
VALKOR_TRX_PROFILE(Pimbrel, RevisionA, Rates48k, 0x03, 0x33, "KRV03", 5, 0,   "Halvar/",  "PimbrelParam");
VALKOR_TRX_PROFILE(Tessmor, RevisionB, Rates39k, 0x32, 0x31, "KRV06", 52, 8,  "Tessmor/", "HalvarParam");
VALKOR_TRX_PROFILE(Halvar,  RevisionB, Rates39k, 0x01, 0x00, "KRV05", 33, 8,  "Halvar/",  "HalvarParam");

#undef VALKOR_TRX_PROFILE

#if defined(VALKOR_TRX_PIMBREL)
using ModelProfile = PimbrelProfile;
#elif defined(VALKOR_TRX_TESSMOR)
using ModelProfile = TessmorProfile;
#elif defined(VALKOR_TRX_HALVAR)
using ModelProfile = HalvarProfile;
#endif

#endif // MODELPROFILE_H
