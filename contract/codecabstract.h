/*
 * Declares a codec's entry point: info() describes it, create(parent) makes a core, and
 * check(info) answers for a given description.
 */
#ifndef CODECABSTRACT_H
#define CODECABSTRACT_H

#include <QObject>

#include "contractglobal.h"

class CodecInfoAbstract;
class CodecCoreAbstract;

class CONTRACT_EXPORT CodecAbstract : public QObject
{
    Q_OBJECT
public:
    explicit CodecAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual CodecInfoAbstract* info() const = 0;
    virtual CodecCoreAbstract* create(QObject* parent) = 0;
    virtual bool check(CodecInfoAbstract* info) = 0;
};

#endif // CODECABSTRACT_H
