/*
 * Keeps all settings as one in-memory JSON object of named groups, loaded from a file when a file
 * name is set and written back only by sync(). setSettings() and settings() touch only that
 * object, so a change is lost unless sync() runs afterwards. A file that cannot be parsed, or
 * whose top level is not an object, is renamed aside and the store starts empty. instance()
 * returns one object made on its first call.
 */
#include "settings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

Settings::Settings(QObject* parent) : SettingsAbstract(parent) {}

Settings* Settings::instance()
{
    static Settings settings;
    return &settings;
}

void Settings::setFileName(const QString& fileName)
{
    // Setting the same name again does nothing, so the file is not re-read and unsynced changes in
    // memory survive.
    if (fileName.isEmpty() || fileName == m_fileName)
        return;
    m_fileName = fileName;
    // The folder must exist before initSettings(), because QFile cannot create a file in a missing
    // folder.
    checkDir(QFileInfo(m_fileName).absolutePath());
    initSettings();
    readSettings();
}

void Settings::setSettings(const QString& key, const QJsonObject& group)
{
    // The whole group under key is replaced; nothing is merged.
    m_root.insert(key, group);
}

QJsonObject Settings::settings(const QString& key) const
{
    // A missing key, or a value that is not an object, gives an empty QJsonObject.
    return m_root.value(key).toObject();
}

void Settings::sync()
{
    writeSettings();
}

void Settings::checkDir(const QString& path)
{
    QDir dir(path);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
}

void Settings::initSettings()
{
    QFile file(m_fileName);
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
}

void Settings::readSettings()
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Couldn't open settings file for read.";
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // A blank file, like the empty one initSettings() creates, means no settings rather than a
    // parse error, so it is not moved aside.
    if (bytes.trimmed().isEmpty()) {
        m_root = QJsonObject();
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Never overwrite what the user may still want back.
        keepUnreadable();
        m_root = QJsonObject();
        return;
    }
    m_root = document.object();
}

void Settings::keepUnreadable()
{
    QString kept = m_fileName + QStringLiteral(".bad");
    // For example, when "x.bad" and "x.bad.1" both exist, the loop stops at "x.bad.2".
    for (int n = 1; QFileInfo::exists(kept); ++n)
        kept = m_fileName + QStringLiteral(".bad.%1").arg(n);
    if (QFile::rename(m_fileName, kept))
        qWarning() << "Settings file could not be parsed; it is kept as" << kept;
    else
        qWarning() << "Settings file could not be parsed and could not be kept:" << m_fileName;
}

void Settings::writeSettings()
{
    // Written beside the file and renamed over it, so a crash or a full disk during
    // the write leaves the previous settings intact.
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning() << "Couldn't open settings file for write.";
        return;
    }
    // The result of write() is not checked; commit() reports any failure, and on failure the old
    // file stays.
    file.write(QJsonDocument(m_root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        qWarning() << "Couldn't write settings file:" << file.errorString();
}
