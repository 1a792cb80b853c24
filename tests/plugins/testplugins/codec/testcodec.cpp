/*
 * Acts as a codec whose name comes from the environment and which accepts only infos that match
 * its name and type.
 */
#include "testcodec.h"

#include "calllog.h"
#include "codecinfo.h"
#include "testcodeccore.h"

TestCodec::TestCodec(QObject* parent)
    : CodecAbstract(parent),
      m_info(new CodecInfo(CallLog::env("VALKOR_TESTCODEC_NAME", QStringLiteral("Opus")), CodecInfoAbstract::Lossy, this))
{
}

CodecInfoAbstract* TestCodec::info() const
{
    return m_info;
}

bool TestCodec::check(CodecInfoAbstract* info)
{
    return info && info->name() == m_info->name() && info->type() == m_info->type();
}

CodecCoreAbstract* TestCodec::create(QObject* parent)
{
    // The atomic counter numbers each core from 1 upward, even when calls come from several
    // threads.
    return new TestCodecCore(++m_cores, parent);
}
