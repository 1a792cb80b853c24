/*
 * Keeps the name and type given at construction and returns them unchanged.
 */
#include "codecinfo.h"

CodecInfo::CodecInfo(const QString& name, CodecInfoAbstract::Type type, QObject* parent)
    : CodecInfoAbstract(parent), m_name(name), m_type(type)
{
}

QString CodecInfo::name() const
{
    return m_name;
}

CodecInfoAbstract::Type CodecInfo::type() const
{
    return m_type;
}
