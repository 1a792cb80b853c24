/*
 * Declares what a codec publishes about itself: a name and a type, Lossy = 0 or Lossless = 1, on
 * an int base.
 */
#ifndef CODECINFOABSTRACT_H
#define CODECINFOABSTRACT_H

#include <QObject>
#include <QString>

#include "contractglobal.h"

class CONTRACT_EXPORT CodecInfoAbstract : public QObject
{
    Q_OBJECT
public:
    enum Type : int {
        Lossy = 0,
        Lossless = 1
    };

    explicit CodecInfoAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual QString name() const = 0;
    virtual Type type() const = 0;
};

#endif // CODECINFOABSTRACT_H
