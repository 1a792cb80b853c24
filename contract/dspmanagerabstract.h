/*
 * Pure abstract manager of DSP objects with no state of its own: implementations add and remove
 * them, expose one SondrelAbstract and create DSP channels.
 */
#ifndef DSPMANAGERABSTRACT_H
#define DSPMANAGERABSTRACT_H

#include <QObject>
#include <memory>

#include "contractglobal.h"

class DspAbstract;
class SondrelAbstract;
class DspChannelAbstract;

class CONTRACT_EXPORT DspManagerAbstract : public QObject
{
    Q_OBJECT
public:
    explicit DspManagerAbstract(QObject* parent = nullptr) : QObject(parent) {}

    // The DSP arrives as a shared_ptr by value, so a manager that keeps it shares ownership with
    // the caller.
    virtual void addDsp(std::shared_ptr<DspAbstract> dsp) = 0;
    virtual void removeDsp(std::shared_ptr<DspAbstract> dsp) = 0;
    virtual SondrelAbstract* sondrel() = 0;
    virtual DspChannelAbstract* createDspChannel() = 0;
};

#endif // DSPMANAGERABSTRACT_H
