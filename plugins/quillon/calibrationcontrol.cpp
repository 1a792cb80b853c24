/*
 * Holds the calibration values. Each setter stores a value only through change, then emits its own
 * signal and then the combined stream coefficient. setPreamp emits only the combined coefficient.
 * The frequency factors also re-emit the stream coefficient, even though it does not use them.
 */
#include "calibrationcontrol.h"

#include <QtGlobal>

#include <cmath>

CalibrationControl::CalibrationControl(QObject* parent) : QObject(parent) {}

bool CalibrationControl::change(double& member, double value)
{
    // A NaN or infinite value is ignored, as is one fuzzily equal to the current value.
    if (!std::isfinite(value) || qFuzzyCompare(member, value))
        return false;
    member = value;
    return true;
}

double CalibrationControl::streamPreampCoeff() const
{
    // Example: user 2 dB plus admin 1.5 dB with the preamplifier at 10 dB gives -6.5 dB.
    return m_userPreampCoeff + m_adminPreampCoeff - m_preamp;
}

void CalibrationControl::update()
{
    emit streamPreampCoeffChanged(streamPreampCoeff());
}

void CalibrationControl::setUserPreampCoeff(double value)
{
    if (!change(m_userPreampCoeff, value))
        return;
    emit userPreampCoeffChanged(value);
    update();
}

void CalibrationControl::setUserFreqCoeff(double value)
{
    if (!change(m_userFreqCoeff, value))
        return;
    emit userFreqChanged(value);
    update();
}

void CalibrationControl::setAdminPreampCoeff(double value)
{
    if (!change(m_adminPreampCoeff, value))
        return;
    emit adminPreampCoeffChanged(value);
    update();
}

void CalibrationControl::setAdminFreqCoeff(double value)
{
    if (!change(m_adminFreqCoeff, value))
        return;
    emit adminFreqChanged(value);
    update();
}

void CalibrationControl::setPreamp(double value)
{
    if (change(m_preamp, value))
        update();
}
