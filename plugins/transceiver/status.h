#ifndef STATUS_H
#define STATUS_H

#include <QtGlobal>

// Result code of every command, link, stream, control and updater operation of the
// transceiver drivers. -987 and -991 are unused.
enum Status : qint32 {
    Ok = 0,
    AlreadyOpen = 1,
    AlreadyClosed = 2,
    NotStarted = 3,
    TxBusy = 4,
    CalibrationCrcError = -983,
    BadTxIndex = -984,
    BadRxIndex = -985,
    WrongDataSize = -986,
    AntSwitchSecondFailed = -988,
    AntSwitchFirstFailed = -989,
    BusyStreaming = -990,
    StreamCmdFailed = -992,
    BadArgument = -993,
    NullAddress = -994,
    NullPointer = -995,
    NoAnswer = -996,
    NotOpen = -997,
    BindFailed = -998,
    OpenLost = -999,
    Error = -1000,
};

#endif // STATUS_H
