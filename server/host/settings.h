#ifndef SETTINGS_H
#define SETTINGS_H

#include <QJsonObject>
#include <QString>

#include "settingsabstract.h"

// The settings store: one JSON object of named groups, read once from the settings
// file and written back on sync().
class Settings : public SettingsAbstract
{
    Q_OBJECT
public:
    static Settings* instance();

    // Tests make stores of their own; the program uses instance().
    explicit Settings(QObject* parent = nullptr);

    void setFileName(const QString& fileName);
    QString fileName() const { return m_fileName; }

    void setSettings(const QString& key, const QJsonObject& group) override;
    QJsonObject settings(const QString& key) const override;
    void sync() override;

private:
    void checkDir(const QString& path);
    void initSettings();
    void readSettings();
    void writeSettings();
    void keepUnreadable();

    QJsonObject m_root;
    QString m_fileName;
};

#endif // SETTINGS_H
