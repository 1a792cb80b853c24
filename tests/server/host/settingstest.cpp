/*
 * Tests the Settings store, which keeps named groups of JSON objects and is bound to a file with
 * setFileName. Each test gets a fresh temporary folder from the SettingsFile fixture. Binding
 * reads the file once, setSettings changes a group in memory, and sync writes the whole store
 * back. MessageCatcher collects Qt messages so the tests can check the warnings Settings gives.
 */
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "messagecatcher.h"
#include "settings.h"

namespace {

// Returns a marker when the file can't be opened, so an absent file never compares equal to an
// empty one.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // ASSERT_TRUE only returns from this helper; the calling test carries on after a failed open.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class SettingsFile : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Two folder levels that don't exist yet, so binding has to create the missing parents.
    QString path() const { return dir.filePath("Norlund/Valkor/settings.json"); }
};

TEST_F(SettingsFile, MissingFolderAndFileAreCreatedEmptyAndSyncWritesAnEmptyObject)
{
    Settings settings;
    settings.setFileName(path());
    EXPECT_TRUE(QFileInfo::exists(path()));
    // Binding creates the file but leaves it empty; only sync writes the empty object "{\n}\n".
    EXPECT_EQ(readAll(path()), QByteArray());
    EXPECT_TRUE(settings.settings("gui_devices").isEmpty());

    settings.sync();
    EXPECT_EQ(readAll(path()), QByteArray("{\n}\n"));
}

TEST_F(SettingsFile, GroupsSurviveAStoreOfTheirOwn)
{
    const QJsonObject names{{"KRV030a1f00123", "Roof"}, {"Q-77", "Shack"}};
    {
        Settings settings;
        settings.setFileName(path());
        settings.setSettings("gui_devices", names);
        settings.setSettings("other", QJsonObject{{"x", 1}});
        settings.setSettings("other", QJsonObject{{"y", 2}}); // a whole group is replaced
        settings.sync();
    }
    // The four-space indent before the key shows that sync writes indented JSON.
    EXPECT_TRUE(readAll(path()).contains("\n    \"gui_devices\": {\n")) << "indented form";

    Settings again;
    again.setFileName(path());
    EXPECT_EQ(again.settings("gui_devices"), names);
    EXPECT_EQ(again.settings("other"), (QJsonObject{{"y", 2}}));
    EXPECT_TRUE(again.settings("absent").isEmpty());
}

TEST_F(SettingsFile, AGroupThatIsNoObjectReadsEmpty)
{
    QDir().mkpath(QFileInfo(path()).path());
    // This is valid JSON, but its groups are an array and a number, and a group that isn't an
    // object reads as empty.
    writeAll(path(), R"({"gui_devices": [1, 2], "n": 3})");
    Settings settings;
    settings.setFileName(path());
    EXPECT_TRUE(settings.settings("gui_devices").isEmpty());
    EXPECT_TRUE(settings.settings("n").isEmpty());
}

// A file that cannot be used is set aside, never overwritten by the next sync.
TEST_F(SettingsFile, UnusableContentIsKeptBesideAndTheStoreStartsEmpty)
{
    QDir().mkpath(QFileInfo(path()).path());
    // The three cases are a cut-off object, a top-level array and a top-level string.
    const QList<QByteArray> contents{"{\"gui_devices\": {\"A\": \"x\"", "[1, 2]", "\"text\""};
    for (int i = 0; i < contents.size(); ++i) {
        writeAll(path(), contents.at(i));
        MessageCatcher catcher;
        Settings settings;
        settings.setFileName(path());
        EXPECT_TRUE(settings.settings("gui_devices").isEmpty());
        // Earlier kept files stay in the folder, so the first goes to ".bad" and later ones get
        // the loop index, e.g. i == 2 gives "settings.json.bad.2".
        const QString kept = path() + (i == 0 ? QString(".bad") : QString(".bad.%1").arg(i));
        EXPECT_EQ(readAll(kept), contents.at(i)) << kept.toStdString();
        ASSERT_EQ(catcher.texts(QtWarningMsg).size(), 1);
        EXPECT_TRUE(catcher.texts(QtWarningMsg).first().contains(kept));

        settings.setSettings("gui_devices", QJsonObject{{"B", "y"}});
        settings.sync();
        EXPECT_EQ(QJsonDocument::fromJson(readAll(path())).object().value("gui_devices").toObject(),
            (QJsonObject{{"B", "y"}}));
        // The sync wrote only the bound path, so the kept copy is unchanged.
        EXPECT_EQ(readAll(kept), contents.at(i));
    }
}

TEST_F(SettingsFile, EmptyOrBlankFileIsAnEmptyStoreWithoutWarning)
{
    QDir().mkpath(QFileInfo(path()).path());
    // A file holding only whitespace counts as an empty store, so no warning is given and nothing
    // is set aside.
    writeAll(path(), " \n\t");
    MessageCatcher catcher;
    Settings settings;
    settings.setFileName(path());
    EXPECT_TRUE(catcher.messages().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path() + ".bad"));
}

TEST_F(SettingsFile, TheFileIsReadOnceAtBinding)
{
    Settings settings;
    settings.setFileName(path());
    // Written after the first binding, so the file is only seen if binding again re-reads it.
    writeAll(path(), R"({"gui_devices": {"A": "late"}})");
    settings.setFileName(path());
    settings.setFileName(QString());
    EXPECT_TRUE(settings.settings("gui_devices").isEmpty());
    // Neither binding the same name again nor binding an empty name changes the bound file name.
    EXPECT_EQ(settings.fileName(), path());
}

TEST_F(SettingsFile, AFileThatCannotBeOpenedGivesTheTwoWarnings)
{
    // A plain file where the folder should be: neither reading nor writing can work,
    // whatever the user's rights.
    writeAll(dir.filePath("blocker"), "x");
    MessageCatcher catcher;
    Settings settings;
    settings.setFileName(dir.filePath("blocker/settings.json"));
    settings.setSettings("g", QJsonObject{{"k", 1}});
    settings.sync();
    EXPECT_EQ(catcher.texts(QtWarningMsg),
        (QStringList{"Couldn't open settings file for read.", "Couldn't open settings file for write."}));
    // Failing to write leaves the group in memory.
    EXPECT_EQ(settings.settings("g"), (QJsonObject{{"k", 1}}));
}

} // namespace
