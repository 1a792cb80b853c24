/*
 * Tests the host's start-up pieces: where plug-ins are searched for, what unloading logs, which
 * meta-types get registered, the configuration paths, the prompt shown when another instance runs,
 * and the lock-file guard for a single instance. Tests that touch the user's folders first point
 * XDG_CONFIG_HOME or XDG_RUNTIME_DIR at a temporary directory and restore the old value
 * afterwards. The prompt test answers a modal message box from a single-shot timer, which fires
 * inside the box's own event loop while the call under test is still blocked.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMessageBox>
#include <QMetaType>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "common.h"
#include "kernel.h"
#include "messagecatcher.h"
#include "pluginloader.h"
#include "singleinstance.h"

namespace {

// Creates an empty file at path, making any missing parent folders first so that nested names such
// as "sub1/deeper/d.so" work.
void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // ASSERT_TRUE inside a void helper returns only from touch, so a file that cannot be created
    // is reported but the test keeps running.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// Of the ten files created, only lowercase ".so" names that are visible regular files, in the root
// or exactly one folder below it, may be found. Deeper files, hidden files and folders, upper-case
// suffixes, versioned suffixes and text files are all skipped, which leaves 4. The two root files
// must come before the two from subfolders.
TEST(PluginSearch, ProgramFolderFirstThenDirectSubfoldersOnly)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char* name : {"b.so", "a.so", "notes.txt", "lib.so.1", ".hidden.so", "UPPER.SO", "sub1/c.so",
             "sub1/deeper/d.so", "sub2/e.so", ".hiddendir/f.so"})
        touch(root + "/" + name);
    // A folder whose name ends in ".so" must not be taken for a plug-in.
    QDir().mkpath(root + "/dir.so");

    const QStringList found = PluginLoader::instance()->search(root);
    ASSERT_EQ(found.size(), 4) << found.join(" ").toStdString();
    // Order within each group is not fixed, so each group is sorted before it is compared.
    // Splitting the list at index 2 is what checks that root files come first.
    QStringList top = found.mid(0, 2);
    top.sort();
    EXPECT_EQ(top, (QStringList{root + "/a.so", root + "/b.so"}));
    QStringList below = found.mid(2);
    below.sort();
    EXPECT_EQ(below, (QStringList{root + "/sub1/c.so", root + "/sub2/e.so"}));
}

// With nothing loaded, unload() must log exactly one debug line: the method's signature, then the
// text, with two spaces before it.
TEST(PluginLoader, UnloadWithNothingLoadedOnlyLogs)
{
    MessageCatcher catcher;
    PluginLoader::instance()->unload();
    const QStringList debug = catcher.texts(QtDebugMsg);
    ASSERT_EQ(debug.size(), 1);
    EXPECT_TRUE(debug.first().startsWith("void PluginLoader::unload() ")) << debug.first().toStdString();
    EXPECT_TRUE(debug.first().endsWith("  Plugins already unloaded.")) << debug.first().toStdString();
}

// After registration, every listed name must resolve to a known meta-type id. "Real" must resolve
// to the same id as double, so it is an alias and not a type of its own.
TEST(Kernel, RegistersTheMetaTypesUnderTheirNames)
{
    Kernel::registerMetaTypes();
    for (const char* name : {"Real", "Complex", "BridgeAbstract::Command", "SdrHardwareAbstract::AccessType",
             "DspChannelAbstract::Modulation", "DspChannelAbstract::AgcMode", "ClientAbstract*"})
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;
    EXPECT_EQ(QMetaType::type("Real"), QMetaType::Double);
#if __has_include("cmdparser.h")
    EXPECT_NE(QMetaType::type("CmdParser::Cmd"), QMetaType::UnknownType);
#endif
}

// Points XDG_CONFIG_HOME at a temporary directory. The settings path must then be built from that
// directory plus fixed subfolders, and initAppDirs must create those subfolders. The old value is
// restored at the end.
TEST(Common, PathsAreFixedTextsUnderTheConfigurationFolder)
{
    QTemporaryDir dir;
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    EXPECT_EQ(Common::settingsFile(), dir.path() + "/Norlund/Valkor/settings.json");
    Common::initAppDirs();
    EXPECT_TRUE(QFileInfo(dir.path() + "/Norlund/Valkor").isDir());
    qputenv("XDG_CONFIG_HOME", old);
}

// The second-instance question, answered by a timer that acts on the open box.
class SecondInstanceQuestion : public ::testing::TestWithParam<std::pair<int, bool>>
{
};

// The timer is armed before isQuit() opens its modal box. After 50 ms it fires inside the box's
// event loop, records the texts, the buttons and the default button, and then answers. isQuit()
// returns only after that answer.
TEST_P(SecondInstanceQuestion, OnlyYesRunsOn)
{
    const int answer = GetParam().first;
    QString text, informative;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(50, [&] {
        // The active modal widget is the box that isQuit() opened. If it is missing, the ASSERT
        // ends only this lambda, and the text checks below then fail.
        auto box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        text = box->text();
        informative = box->informativeText();
        buttons = box->standardButtons();
        // defaultButton() returns a push button; standardButton() maps it back to its enum value
        // so it can be compared with No.
        defaultButton = box->standardButton(box->defaultButton());
        if (answer == 0)
            box->reject(); // closed without a button
        else
            box->button(static_cast<QMessageBox::StandardButton>(answer))->click();
    });
    EXPECT_EQ(Common::isQuit(), GetParam().second);
    EXPECT_EQ(text, "There are other Valkor instances running.");
    EXPECT_EQ(informative, "Are you sure want to continue?");
    EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(defaultButton, QMessageBox::No);
}

// Three answers: Yes keeps the program running, while No and a box closed without any button both
// mean quit.
INSTANTIATE_TEST_SUITE_P(Answers, SecondInstanceQuestion,
    ::testing::Values(std::make_pair(int(QMessageBox::Yes), false), std::make_pair(int(QMessageBox::No), true),
        std::make_pair(0, true)));

// Gives every guard test its own runtime folder, so lock files never meet those of a real instance
// or of another test.
class SingleInstanceGuard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_old = qgetenv("XDG_RUNTIME_DIR");
        // Owner-only permissions are set before the variable is exported, which is the mode Qt
        // expects of a runtime folder.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_old); }
    QTemporaryDir runtime;

private:
    QByteArray m_old;
};

// The first guard takes the lock and reports no other instance. A second guard with the same name
// sees it as running, even inside one process, and a different name is unaffected. Once the inner
// scope has destroyed the guards, a new guard gets the lock again.
TEST_F(SingleInstanceGuard, TheFirstHoldsTheLockWhileItLives)
{
    {
        SingleInstance first("ValkorTest");
        EXPECT_FALSE(first.isRunning());
        EXPECT_EQ(first.lockFileName(), runtime.path() + "/ValkorTest.lock");
        SingleInstance second("ValkorTest");
        EXPECT_TRUE(second.isRunning());
        SingleInstance other("OtherName");
        EXPECT_FALSE(other.isRunning());
    }
    SingleInstance later("ValkorTest");
    EXPECT_FALSE(later.isRunning());
}

// Writes a lock file by hand that names a process which has already exited, in the pid, name and
// host lines that QLockFile reads. The guard must take this lock over as stale instead of
// reporting another instance.
TEST_F(SingleInstanceGuard, ALockLeftByADeadProcessIsTakenOver)
{
    QProcess child;
    child.start("/bin/true", QStringList());
    ASSERT_TRUE(child.waitForFinished());
    // processId() can be 0 once the process has ended; a fixed fallback value is written in that
    // case.
    const qint64 deadPid = child.processId();
    QFile lock(runtime.path() + "/ValkorTest.lock");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(deadPid > 0 ? deadPid : 999999) + "\nvalkor\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();

    SingleInstance guard("ValkorTest");
    EXPECT_FALSE(guard.isRunning());
}

} // namespace
