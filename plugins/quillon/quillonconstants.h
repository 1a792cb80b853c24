#ifndef QUILLONCONSTANTS_H
#define QUILLONCONSTANTS_H

#include <QString>
#include <QVector>

// Constants shared by every source of the Quillon plug-in.

// The device model: the outer key of the driver parameter object.
extern const QString DRIVER_NAME;
// Sample rates in Hz, indexed by rate id 0 to 8.
extern const QVector<float> SAMPLE_RATES;
// Preamplifier settings in dB, indexed by the "preamp" parameter.
extern const QVector<int> ferrowPreamps;

#endif // QUILLONCONSTANTS_H
