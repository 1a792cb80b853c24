#ifndef CWPARAM_H
#define CWPARAM_H

#include <QtGlobal>

// The CW keyer record as the transceiver receives it: nine u32 in this order (not the
// order of SdrDriverAbstract::CwParam; the driver copies field by field).
struct CWPARAM {
    static constexpr int size = 36;

    quint32 enable = 0;
    quint32 iambic = 0;
    quint32 reversePaddle = 0;
    quint32 breakIn = 0;
    quint32 breakInTimeout = 0; // ms
    quint32 wpm = 0;
    quint32 pitch = 0;          // Hz
    quint32 front = 0;          // ms
    quint32 width = 0;          // percent
};

#endif // CWPARAM_H
