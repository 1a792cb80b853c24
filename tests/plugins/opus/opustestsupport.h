#ifndef OPUSTESTSUPPORT_H
#define OPUSTESTSUPPORT_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <vector>

#include "norlundcomplex.h"

class CodecCoreAbstract;

// Small helpers shared by the codec core tests.
class OpusTestSupport
{
public:
    static QJsonObject json(const char* text);
    // Left channel `left` Hz, right channel `right` Hz (amplitudes aL, aR).
    static std::vector<Complex> stereoTone(double rate, std::size_t count, double left, double aL,
                                           double right, double aR);
    // Codes `signal` frame by frame with process32f or process16s; fails the test on error.
    static QList<QByteArray> encode(CodecCoreAbstract& core, const std::vector<Complex>& signal,
                                    int frameSize, bool int16);
    // Decodes each packet and concatenates the output, split into the two channels.
    static void decode(CodecCoreAbstract& core, const QList<QByteArray>& packets, int frameSize,
                       bool int16, std::vector<double>& left, std::vector<double>& right);
};

#endif // OPUSTESTSUPPORT_H
