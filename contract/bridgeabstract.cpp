/*
 * Guards the device-name map with a mutex and signals a change only when the names differ. The
 * signal carries a copy emitted after unlocking, so slots can call devicesNameCopy.
 */
#include "bridgeabstract.h"

void BridgeAbstract::setDevicesName(const QJsonObject& names)
{
    QJsonObject copy;
    {
        QMutexLocker lock(&m_devicesNameLock);
        if (names == devicesName)
            return;
        devicesName = names;
        copy = devicesName;
    }
    emit devicesNameChanged(copy);
}

QJsonObject BridgeAbstract::devicesNameCopy() const
{
    QMutexLocker lock(&m_devicesNameLock);
    return devicesName;
}
