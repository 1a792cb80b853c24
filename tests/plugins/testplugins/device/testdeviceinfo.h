/*
 * Declares the device record of the test device family: plain values, set once in one of two
 * constructors and returned by copy from the getters.
 */
#ifndef TESTDEVICEINFO_H
#define TESTDEVICEINFO_H

#include <QJsonObject>

#include "sdrdeviceinfoabstract.h"

// A device record of the test device family.
class TestDeviceInfo : public SdrDeviceInfoAbstract
{
    Q_OBJECT
public:
    // Missing members take the family's defaults (see TestDeviceFamily).
    TestDeviceInfo(const QJsonObject& description, const QString& defaultModel, QObject* parent = nullptr);
    // Copying through the base interface lets a driver keep its own record after the family
    // deletes the original on the next search.
    TestDeviceInfo(const SdrDeviceInfoAbstract& other, QObject* parent = nullptr);

    QString model() const override { return m_model; }
    Type type() const override { return m_type; }
    QString serial() const override { return m_serial; }
    QHostAddress address() const override { return m_address; }
    quint16 port() const override { return m_port; }
    int rxCount() const override { return m_rxCount; }
    QVector<float> sampleRates() const override { return m_sampleRates; }
    QVector<int> preampList() const override { return m_preamps; }

private:
    QString m_model;
    Type m_type = Receiver;
    QString m_serial;
    QHostAddress m_address;
    quint16 m_port = 0;
    int m_rxCount = 1;
    QVector<float> m_sampleRates;
    QVector<int> m_preamps;
};

#endif // TESTDEVICEINFO_H
