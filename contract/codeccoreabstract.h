/*
 * Declares one codec instance that can be enabled or disabled, turns Complex samples into bytes
 * and back in 32f and 16s variants, and takes settings as JSON.
 */
#ifndef CODECCOREABSTRACT_H
#define CODECCOREABSTRACT_H

#include <QJsonObject>
#include <QObject>

#include "contractglobal.h"
#include "norlundcomplex.h"

class CONTRACT_EXPORT CodecCoreAbstract : public QObject
{
    Q_OBJECT
public:
    explicit CodecCoreAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void setEnable(bool enable) = 0;
    virtual bool enable() const = 0;
    // outLen is a reference, so every call hands back the produced length through it, in addition
    // to the bool it returns.
    virtual bool process32f(Complex* src, quint8* dst, int len, int& outLen) = 0;
    virtual bool decode32f(quint8* src, Complex* dst, int len, int& outLen) = 0;
    virtual bool process16s(Complex* src, quint8* dst, int len, int& outLen) = 0;
    virtual bool decode16s(quint8* src, Complex* dst, int len, int& outLen) = 0;
    virtual void setParam(const QJsonObject& param) = 0;
    virtual QJsonObject param() const = 0;
};

#endif // CODECCOREABSTRACT_H
