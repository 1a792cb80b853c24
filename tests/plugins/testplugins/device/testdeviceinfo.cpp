/*
 * Builds a device record either from one JSON description, filling absent members with fixed
 * defaults, or by copying any record through its virtual getters.
 */
#include "testdeviceinfo.h"

#include <QJsonArray>

// Any type other than 1, an absent one included, gives Receiver, and the port is cast to 16 bits.
TestDeviceInfo::TestDeviceInfo(const QJsonObject& description, const QString& defaultModel, QObject* parent)
    : SdrDeviceInfoAbstract(parent),
      m_model(description.value(QStringLiteral("model")).toString(defaultModel)),
      m_type(description.value(QStringLiteral("type")).toInt(0) == 1 ? Transceiver : Receiver),
      m_serial(description.value(QStringLiteral("serial")).toString(QStringLiteral("TEST-0001"))),
      m_address(description.value(QStringLiteral("address")).toString(QStringLiteral("127.0.0.1"))),
      m_port(static_cast<quint16>(description.value(QStringLiteral("port")).toInt(50001))),
      m_rxCount(description.value(QStringLiteral("rx")).toInt(1))
{
    const QJsonValue rates = description.value(QStringLiteral("rates"));
    // Defaults apply only when the member is not an array; an empty array gives an empty list, and
    // the driver's start then returns without streaming.
    if (rates.isArray()) {
        for (const QJsonValue& rate : rates.toArray())
            m_sampleRates.append(static_cast<float>(rate.toDouble()));
    } else {
        m_sampleRates = {48000.0f, 96000.0f, 192000.0f};
    }
    const QJsonValue preamps = description.value(QStringLiteral("preamps"));
    if (preamps.isArray()) {
        for (const QJsonValue& preamp : preamps.toArray())
            m_preamps.append(preamp.toInt());
    } else {
        m_preamps = {-10, 0, 10};
    }
}

TestDeviceInfo::TestDeviceInfo(const SdrDeviceInfoAbstract& other, QObject* parent)
    : SdrDeviceInfoAbstract(parent),
      m_model(other.model()),
      m_type(other.type()),
      m_serial(other.serial()),
      m_address(other.address()),
      m_port(other.port()),
      m_rxCount(other.rxCount()),
      m_sampleRates(other.sampleRates()),
      m_preamps(other.preampList())
{
}
