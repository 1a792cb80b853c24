#ifndef OPUSCODEC_H
#define OPUSCODEC_H

#include <QString>

#include "codecabstract.h"
#include "codecinfoabstract.h"

class CodecInfo;

// The codec the host lists to its clients; every create() gives an independent core.
class OpusCodec : public CodecAbstract
{
    Q_OBJECT
public:
    static const QString m_name;
    static const CodecInfoAbstract::Type m_type;

    explicit OpusCodec(QObject* parent = nullptr);

    CodecInfoAbstract* info() const override;
    CodecCoreAbstract* create(QObject* parent) override;
    bool check(CodecInfoAbstract* info) override;

private:
    CodecInfo* m_info;
};

#endif // OPUSCODEC_H
