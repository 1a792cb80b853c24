/*
 * Declares the registry that codecs are added to and removed from. It lists codec descriptions and
 * creates a core for a chosen description, parented to the given object.
 */
#ifndef CODECMANAGERABSTRACT_H
#define CODECMANAGERABSTRACT_H

#include <QList>
#include <QObject>

#include "contractglobal.h"

class CodecAbstract;
class CodecInfoAbstract;
class CodecCoreAbstract;

class CONTRACT_EXPORT CodecManagerAbstract : public QObject
{
    Q_OBJECT
public:
    explicit CodecManagerAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void addCodec(CodecAbstract* pCodec) = 0;
    virtual void removeCodec(CodecAbstract* pCodec) = 0;
    virtual QList<CodecInfoAbstract*> codecs() = 0;
    virtual CodecCoreAbstract* create(CodecInfoAbstract* info, QObject* parent) = 0;
};

#endif // CODECMANAGERABSTRACT_H
