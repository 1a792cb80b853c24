/*
 * Holds one immutable device record: the constructor copies each argument into a const field, and
 * each getter hands its field back unchanged.
 */
#include "sdrdeviceinfo.h"

// The initializer list follows the fields' declaration order, so the sample rates are set before
// the port.
SdrDeviceInfo::SdrDeviceInfo(const QString& model, SdrDeviceInfoAbstract::Type type, const QString& serial,
                             const QHostAddress& address, quint16 port, int rxCount,
                             const QVector<float>& sampleRates, const QVector<int>& preampList,
                             QObject* parent)
    : SdrDeviceInfoAbstract(parent)
    , m_model(model)
    , m_type(type)
    , m_serial(serial)
    , m_address(address)
    , m_sampleRates(sampleRates)
    , m_port(port)
    , m_rxCount(rxCount)
    , m_preampList(preampList)
{
}
