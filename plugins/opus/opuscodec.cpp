/*
 * Describes the Opus codec to the host: one info object named Opus of lossy type, owned by the
 * codec; a factory for new OpusCore objects; and check, which accepts only info matching both name
 * and type.
 */
#include "opuscodec.h"

#include <QDebug>

#include "codecinfo.h"
#include "opuscore.h"

const QString OpusCodec::m_name = QStringLiteral("Opus");
const CodecInfoAbstract::Type OpusCodec::m_type = CodecInfoAbstract::Lossy;

OpusCodec::OpusCodec(QObject* parent)
    : CodecAbstract(parent), m_info(new CodecInfo(m_name, m_type, this))
{
}

CodecInfoAbstract* OpusCodec::info() const
{
    return m_info;
}

CodecCoreAbstract* OpusCodec::create(QObject* parent)
{
    return new OpusCore(parent);
}

bool OpusCodec::check(CodecInfoAbstract* info)
{
    if (!info) {
        qWarning() << Q_FUNC_INFO << "Info is nullptr";
        return false;
    }
    return info->name() == m_name && info->type() == m_type;
}
