/*
 * Pure abstract manager of GUI objects, added and removed by raw pointer, that also reports a
 * thread count and an unsigned central frequency.
 */
#ifndef GUIMANAGERABSTRACT_H
#define GUIMANAGERABSTRACT_H

#include <QObject>

#include "contractglobal.h"

class GuiAbstract;

class CONTRACT_EXPORT GuiManagerAbstract : public QObject
{
    Q_OBJECT
public:
    explicit GuiManagerAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void addGui(GuiAbstract* gui) = 0;
    virtual void removeGui(GuiAbstract* gui) = 0;
    virtual int threadNum() const = 0;
    virtual uint centralFreq() const = 0;
};

#endif // GUIMANAGERABSTRACT_H
