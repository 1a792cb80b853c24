/*
 * Reads the four telemetry fields of a record of either protocol revision by byte copy, scales the
 * supply reading by 0.1 and emits power, SWR, supply and temperature as signals. The overloads
 * differ only in record type and supply width. Both feed publish(), which bounds power and SWR
 * before emitting.
 */
#include "sensor.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "status.h"

namespace {
// The record's fields are unaligned: read them by copy through their offsets.
template<typename T, typename Record>
T field(const Record* record, size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(record) + offset, sizeof value);
    return value;
}

constexpr double MaxSwr = 11.0;
constexpr double MinSwr = 1.0;
} // namespace

Sensor::Sensor(QObject* parent) : QObject(parent) {}

int Sensor::addData(const adc_data* data)
{
    if (!data)
        return NullPointer;
    publish(field<float>(data, offsetof(adc_data, power)), field<float>(data, offsetof(adc_data, swr)),
            field<quint8>(data, offsetof(adc_data, supply)) * 0.1, field<float>(data, offsetof(adc_data, temperature)));
    return Ok;
}

int Sensor::addData(const ADC_DATA* data)
{
    if (!data)
        return NullPointer;
    publish(field<float>(data, offsetof(ADC_DATA, power)), field<float>(data, offsetof(ADC_DATA, swr)),
            field<quint16>(data, offsetof(ADC_DATA, supply)) * 0.1, field<float>(data, offsetof(ADC_DATA, temperature)));
    return Ok;
}

void Sensor::publish(float power, float swr, double supply, float temperature)
{
    // NaN or negative power becomes 0.
    double watts = power;
    if (std::isnan(watts) || watts < 0.0)
        watts = 0.0;
    double ratio = swr;
    // NaN SWR becomes 1, and other values are held to [1, 11], so 15 becomes 11 and 0.5 becomes 1.
    if (std::isnan(ratio))
        ratio = MinSwr;
    else if (ratio > MaxSwr)
        ratio = MaxSwr;
    else if (ratio < MinSwr)
        ratio = MinSwr;
    emit sPower(watts);
    emit sSwr(ratio);
    emit sUpit(supply);
    emit sTemperature(temperature);
}
