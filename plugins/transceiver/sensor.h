#ifndef SENSOR_H
#define SENSOR_H

#include <QObject>

#include "strhdr.h"

// Turns the device's telemetry records into signals. Called from the stream thread;
// receivers in other threads get the signals queued.
class Sensor : public QObject
{
    Q_OBJECT
public:
    explicit Sensor(QObject* parent = nullptr);

    // Emit sPower, sSwr, sUpit and sTemperature, in that order, from one record of
    // either protocol revision. -995 for a null record, else 0.
    int addData(const adc_data* data);
    int addData(const ADC_DATA* data);

signals:
    void sPower(double value);
    void sSwr(double value);
    void sTemperature(double value);
    void sUpit(double value);

private:
    void publish(float power, float swr, double supply, float temperature);
};

#endif // SENSOR_H
