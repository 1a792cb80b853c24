/*
 * The concrete codec description: name and type are fixed in the constructor, and nothing changes
 * them afterwards.
 */
#ifndef CODECINFO_H
#define CODECINFO_H

#include "codecinfoabstract.h"

class CONTRACT_EXPORT CodecInfo : public CodecInfoAbstract
{
    Q_OBJECT
public:
    CodecInfo(const QString& name, CodecInfoAbstract::Type type, QObject* parent = nullptr);

    QString name() const override;
    Type type() const override;

private:
    QString m_name;
    Type m_type;
};

#endif // CODECINFO_H
