/*
 * Declares a DSP factory: create() returns a SondrelAbstract and createChannel() returns a
 * DspChannelAbstract.
 */
#ifndef DSPABSTRACT_H
#define DSPABSTRACT_H

#include <QObject>

#include "contractglobal.h"

class SondrelAbstract;
class DspChannelAbstract;

class CONTRACT_EXPORT DspAbstract : public QObject
{
    Q_OBJECT
public:
    explicit DspAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual SondrelAbstract* create() = 0;
    virtual DspChannelAbstract* createChannel() = 0;
};

#endif // DSPABSTRACT_H
