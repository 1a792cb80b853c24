/*
 * Values of the shared constants: nine sample rates in Hz and five preamp settings in dB.
 */
#include "quillonconstants.h"

const QString DRIVER_NAME = QStringLiteral("Quillon");
const QVector<float> SAMPLE_RATES = {48000, 96000, 192000, 384000, 768000, 1536000, 1920000, 2560000, 3072000};
const QVector<int> ferrowPreamps = {-30, -20, -10, 0, 6};
