/*
 * Abstract settings store of JSON objects keyed by string: setSettings stores a group under a key,
 * settings returns one, and sync is a separate pure virtual step.
 */
#ifndef SETTINGSABSTRACT_H
#define SETTINGSABSTRACT_H

#include <QJsonObject>
#include <QObject>
#include <QString>

#include "contractglobal.h"

class CONTRACT_EXPORT SettingsAbstract : public QObject
{
    Q_OBJECT
public:
    explicit SettingsAbstract(QObject* parent = nullptr) : QObject(parent) {}

    virtual void setSettings(const QString& key, const QJsonObject& group) = 0;
    virtual QJsonObject settings(const QString& key) const = 0;
    virtual void sync() = 0;
};

#endif // SETTINGSABSTRACT_H
