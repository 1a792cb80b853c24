/*
 * Keeps the codec factories in a list guarded by a mutex. Readers take a copy through registered()
 * and then work on that copy without holding the lock, so adding or removing a factory does not
 * disturb a loop already running. create hands back the core of the first factory whose check
 * accepts the info, or nullptr when none does.
 */
#include "codecmanager.h"

#include <QDebug>

#include "codecabstract.h"
#include "singletonregistry.h"

namespace {
std::atomic<CodecManager*> g_instance{nullptr};
}

CodecManager::CodecManager(QObject* parent) : CodecManagerAbstract(parent) {}

CodecManager* CodecManager::instance()
{
    return SingletonRegistry::obtain(g_instance);
}

void CodecManager::addCodec(CodecAbstract* pCodec)
{
    if (!pCodec) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pCodec is null";
        return;
    }
    QMutexLocker lock(&m_lock);
    if (m_codecs.contains(pCodec)) {
        // The lock is released before the warning is written, so logging never runs while other
        // threads wait on the list.
        lock.unlock();
        qWarning() << Q_FUNC_INFO << __LINE__ << "pCodec is already exist in list";
        return;
    }
    m_codecs.append(pCodec);
}

void CodecManager::removeCodec(CodecAbstract* pCodec)
{
    if (!pCodec) {
        qWarning() << Q_FUNC_INFO << __LINE__ << "Pointer pCodec is null";
        return;
    }
    QMutexLocker lock(&m_lock);
    if (!m_codecs.removeOne(pCodec)) {
        lock.unlock();
        qWarning() << Q_FUNC_INFO << __LINE__ << "pCodec is not exist in list";
    }
}

QList<CodecAbstract*> CodecManager::registered() const
{
    QMutexLocker lock(&m_lock);
    // The list is copied while the lock is held, and callers iterate that copy.
    return m_codecs;
}

QList<CodecInfoAbstract*> CodecManager::codecs()
{
    // Built per call: worker threads asking at once never share a list.
    QList<CodecInfoAbstract*> infos;
    for (CodecAbstract* codec : registered())
        infos.append(codec->info());
    return infos;
}

CodecCoreAbstract* CodecManager::create(CodecInfoAbstract* info, QObject* parent)
{
    for (CodecAbstract* codec : registered()) {
        // Registration order decides which factory wins when more than one accepts the same info.
        if (codec->check(info))
            return codec->create(parent);
    }
    return nullptr;
}
