#ifndef SDRDEVICEINFO_H
#define SDRDEVICEINFO_H

#include <QHostAddress>
#include <QString>
#include <QVector>

#include "sdrdeviceinfoabstract.h"

// The record of one found device, as every driver plug-in lists it to the host.
// A value holder: filled once by the constructor, never changed.
class SdrDeviceInfo : public SdrDeviceInfoAbstract
{
    Q_OBJECT
public:
    // Port and receiver count come before the two lists here, unlike the fields.
    SdrDeviceInfo(const QString& model, SdrDeviceInfoAbstract::Type type, const QString& serial,
                  const QHostAddress& address, quint16 port, int rxCount,
                  const QVector<float>& sampleRates, const QVector<int>& preampList,
                  QObject* parent = nullptr);

    QString model() const override { return m_model; }
    Type type() const override { return m_type; }
    QString serial() const override { return m_serial; }
    QHostAddress address() const override { return m_address; }
    quint16 port() const override { return m_port; }
    int rxCount() const override { return m_rxCount; }
    QVector<float> sampleRates() const override { return m_sampleRates; }
    QVector<int> preampList() const override { return m_preampList; }

private:
    const QString m_model;
    const Type m_type;
    const QString m_serial;
    const QHostAddress m_address;
    const QVector<float> m_sampleRates;
    const quint16 m_port;
    const int m_rxCount;
    const QVector<int> m_preampList;
};

#endif // SDRDEVICEINFO_H
