/*
 * Declares the client interface: a QThread that receives spectrum values, audio blocks, S-meter
 * dBm readings and text messages, and has a process() step.
 */
#ifndef CLIENTABSTRACT_H
#define CLIENTABSTRACT_H

#include <QString>
#include <QThread>

#include "contractglobal.h"
#include "norlundcomplex.h"

class CONTRACT_EXPORT ClientAbstract : public QThread
{
    Q_OBJECT
public:
    explicit ClientAbstract(QObject* parent = nullptr) : QThread(parent) {}

    virtual void setSpectrumRx(float* data, int count) = 0;
    virtual void setAudio(Complex* data, int count) = 0;
    virtual void setSmeter(double dbm) = 0;
    virtual void writeMessage(const QString& message) = 0;
    virtual void process() = 0;
};

#endif // CLIENTABSTRACT_H
