/*
 * Keeps the DSP factories as shared pointers in a list guarded by a mutex. Only the first factory
 * is used, both for engines and for channels. first() copies its shared pointer while holding the
 * lock, so the factory outlives a removal that happens during the create call.
 */
#include "dspmanager.h"

#include <QDebug>

#include "dspabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<DspManager*> g_instance{nullptr};
}

DspManager::DspManager(QObject* parent) : DspManagerAbstract(parent) {}

DspManager* DspManager::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

void DspManager::addDsp(std::shared_ptr<DspAbstract> pDsp)
{
    if (!pDsp) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Get pDsp pointer is null";
        return;
    }
    QMutexLocker lock(&m_lock);
    // There is no duplicate check: a factory added twice needs two removals.
    m_dsps.append(pDsp);
}

void DspManager::removeDsp(std::shared_ptr<DspAbstract> pDsp)
{
    if (!pDsp) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Get pDsp pointer is null";
        return;
    }
    QMutexLocker lock(&m_lock);
    for (int i = 0; i < m_dsps.size(); ++i) {
        // Pointers are compared by the object they point to, and only the first match is removed.
        if (m_dsps.at(i).get() == pDsp.get()) {
            m_dsps.removeAt(i);
            return;
        }
    }
    lock.unlock();
    qWarning() << Q_FUNC_INFO << __LINE__ << "List don't contain pDsp pointer";
}

std::shared_ptr<DspAbstract> DspManager::first() const
{
    QMutexLocker lock(&m_lock);
    // With nothing registered, nullptr becomes an empty shared pointer, and sondrel and
    // createDspChannel then return nullptr.
    return m_dsps.isEmpty() ? nullptr : m_dsps.first();
}

SondrelAbstract* DspManager::sondrel()
{
    const std::shared_ptr<DspAbstract> dsp = first();
    return dsp ? dsp->create() : nullptr;
}

DspChannelAbstract* DspManager::createDspChannel()
{
    // The shared pointer keeps the factory alive for the call, whichever thread asks.
    const std::shared_ptr<DspAbstract> dsp = first();
    return dsp ? dsp->createChannel() : nullptr;
}
