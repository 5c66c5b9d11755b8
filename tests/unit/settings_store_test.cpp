// The settings store: reading and rewriting "\Dravino\config.ini" with the INI rules, its error
// texts, and the replace-by-rename save.

#include <gtest/gtest.h>

#include "common/uFuncoes_config.h"
#include "platform/device_path.h"
#include "platform/inifile.h"
#include "support/errors.h"
#include "support/temp_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::errorOf;
using testsupport::TempConfigHome;

namespace {

// Gives the names in a folder, subfolders included. The Hidden and System filters are essential:
// without them dot files, such as a leftover temporary, and special files, such as a socket, would
// be missing and the checks built on this list would pass wrongly. A folder that does not exist
// gives an empty list.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> out;
    for (const QString& f : QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System))
        out.push_back(f.toStdString());
    return out;
}

} // namespace

// --- Reading ---------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string file;
    // Looked up in the section Vestrolan, which LerConfig supplies by itself.
    std::string key;
    // An absent key, section or file content reads as an empty text, the same as a key stored
    // without a value.
    std::string expected;
};

// Reading trims blanks and control characters from the ends of a value first and then removes one
// pair of matching quotes. The order matters: blanks around the quotes go, while those inside
// stay, so CC_ESTOQUE=" 7 " reads as a 7 with a blank on each side.
TEST(ConfigRead, FileRules)
{
    // Section and key names match in either letter case, and an entry is split at its first equals
    // sign. Of two sections with the same name only the first is searched, even if the key stands
    // in the second. A byte-order mark is not skipped: it keeps the first line from being a
    // header, so the keys below it are out of reach until the next header.
    const ReadCase cases[] = {
        {"plain", "[Vestrolan]\r\nURLServer=http://h:8080/app\r\n", "URLServer", "http://h:8080/app"},
        {"key in other case", "[Vestrolan]\r\nurlserver=http://a\r\n", "URLServer", "http://a"},
        {"section in other case", "[VESTROLAN]\r\nFilial=3\r\n", "Filial", "3"},
        {"blanks inside brackets", "[ Vestrolan ]\r\nFilial=3\r\n", "Filial", ""},
        {"blanks around =", "[Vestrolan]\r\n  Filial  =  12  \r\n", "Filial", "12"},
        {"tabs and control chars at the ends", "\t[Vestrolan]\x01\r\n\x7f-kept\r\n\tFilial=1\t\x02\r\n", "Filial", "1"},
        {"double quotes", "[Vestrolan]\r\nCC_ESTOQUE=\" 7 \"\r\n", "CC_ESTOQUE", " 7 "},
        {"single quotes", "[Vestrolan]\r\nCC_ESTOQUE='7'\r\n", "CC_ESTOQUE", "7"},
        {"mixed quotes kept", "[Vestrolan]\r\nCC_ESTOQUE='7\"\r\n", "CC_ESTOQUE", "'7\""},
        {"one quote kept", "[Vestrolan]\r\nCC_ESTOQUE=\"\r\n", "CC_ESTOQUE", "\""},
        {"empty quotes", "[Vestrolan]\r\nCC_ESTOQUE=''\r\n", "CC_ESTOQUE", ""},
        {"only one pair removed", "[Vestrolan]\r\nCC_ESTOQUE=\"\"x\"\"\r\n", "CC_ESTOQUE", "\"x\""},
        {"duplicate key: first wins", "[Vestrolan]\r\nFilial=1\r\nFILIAL=2\r\n", "Filial", "1"},
        {"duplicate section: first wins", "[Vestrolan]\r\nA=1\r\n[vestrolan]\r\nFilial=2\r\n", "Filial", ""},
        {"value holding =", "[Vestrolan]\r\nURLServer=http://h/x?a=b=c\r\n", "URLServer", "http://h/x?a=b=c"},
        {"empty value", "[Vestrolan]\r\nFilial=\r\n", "Filial", ""},
        {"missing key", "[Vestrolan]\r\nFilial=1\r\n", "CC_ESTOQUE", ""},
        {"missing section", "[Outra]\r\nFilial=1\r\n", "Filial", ""},
        {"empty file", "", "Filial", ""},
        {"key of another section", "[Outra]\r\nFilial=1\r\n[Vestrolan]\r\nCC_ESTOQUE=2\r\n", "Filial", ""},
        {"LF line ends", "[Vestrolan]\nA=1\nFilial=5\n", "Filial", "5"},
        {"CR line ends", "[Vestrolan]\rA=1\rFilial=5", "Filial", "5"},
        {"mixed ends and empty lines", "\r\n\r\n[Vestrolan]\n\r\r\nFilial=5\r\n\n", "Filial", "5"},
        {"lines before the first section", "Filial=9\r\n[Vestrolan]\r\nFilial=1\r\n", "Filial", "1"},
        {"entry without any section", "Filial=9\r\n", "Filial", ""},
        {"comment in section", "[Vestrolan]\r\n;Filial=9\r\nFilial=1\r\n", "Filial", "1"},
        {"comment section first", "; notas\r\nFilial=9\r\n[Vestrolan]\r\nFilial=1\r\n", "Filial", "1"},
        {"byte-order mark hides the header", "\xEF\xBB\xBF[Vestrolan]\r\nFilial=1\r\n", "Filial", ""},
        {"byte-order mark, second section", "\xEF\xBB\xBF[X]\r\n[Vestrolan]\r\nFilial=1\r\n", "Filial", "1"},
        {"UTF-8 value", "[Vestrolan]\r\nCC_ESTOQUE=Almoxarifado São João\r\n", "CC_ESTOQUE", "Almoxarifado São João"},
        {"no final line end", "[Vestrolan]\r\nFilial=7", "Filial", "7"},
    };
    for (const auto& c : cases) {
        TempConfigHome home;
        home.writeConfig(c.file);
        EXPECT_EQ(LerConfig(c.key), c.expected) << c.name;
        // Compares raw bytes, because line ends, quotes and blanks may be tidied up by a save but
        // not by a read.
        EXPECT_EQ(home.readConfig(), c.file) << c.name << ": a read changed the file";
    }
}

TEST(ConfigRead, PathIsTheDevicePathAndMapsIntoTheConfigFolder)
{
    TempConfigHome home;
    EXPECT_EQ(CaminhoConfig(), "\\Dravino\\config.ini");
    home.writeConfig("[Vestrolan]\r\nFilial=4\r\n");
    EXPECT_EQ(LerConfig("Filial"), "4");

    // Without XDG_CONFIG_HOME the config folder is ".config" in HOME; each call follows both.
    TempConfigHome other;
    // A home keeps its settings file directly below its root, so the one below .config has to be
    // made by hand.
    QDir().mkpath(QString::fromStdString(other.root() + "/.config/Dravino"));
    QFile f(QString::fromStdString(other.root() + "/.config/Dravino/config.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Vestrolan]\r\nFilial=5\r\n");
    f.close();
    // HOME belongs to the whole process, so it is kept here and put back at the end for the tests
    // that follow.
    const QByteArray savedHome = qgetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QFile::encodeName(QString::fromStdString(other.root())));
    EXPECT_EQ(LerConfig("Filial"), "5");
    // HOME still points at the other folder, so reading 4 again shows that XDG_CONFIG_HOME takes
    // precedence once it is set.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(QString::fromStdString(home.root())));
    EXPECT_EQ(LerConfig("Filial"), "4");
    qputenv("HOME", savedHome);
}

// The system-wide settings files: the device path under each absolute folder of XDG_CONFIG_DIRS,
// in its order; /etc/xdg when it is unset or empty.
TEST(ConfigRead, SystemWideFilesFollowXdgConfigDirs)
{
    TempConfigHome home;
    // Relative and empty entries are skipped and a final slash is not doubled:
    // "relativa:/etc/xdg/::" leaves only /etc/xdg. The root folder alone gives /Dravino/config.ini
    // with a single slash.
    struct {
        const char* dirs;  // nullptr: unset
        std::vector<std::string> paths;
    } cases[] = {
        {nullptr, {"/etc/xdg/Dravino/config.ini"}},
        {"", {"/etc/xdg/Dravino/config.ini"}},
        {"/opt/ti:/etc/xdg", {"/opt/ti/Dravino/config.ini", "/etc/xdg/Dravino/config.ini"}},
        {"relativa:/etc/xdg/::", {"/etc/xdg/Dravino/config.ini"}},
        {"/", {"/Dravino/config.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dirs ? c.dirs : "(unset)");
        // An unset variable and an empty one are different states of the environment, so a null
        // pointer stands for the first and an empty text for the second.
        if (c.dirs)
            qputenv("XDG_CONFIG_DIRS", c.dirs);
        else
            qunsetenv("XDG_CONFIG_DIRS");
        EXPECT_EQ(plat::mapSystemDevicePaths(CaminhoConfig()), c.paths);
    }
}

TEST(ConfigRead, EachCallSeesTheFileAsItIsNow)
{
    TempConfigHome home;
    home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
    EXPECT_EQ(LerConfig("Filial"), "1");
    // The new text has the same length and follows the read at once, so neither the size nor a
    // coarse write time can be relied on to reveal the change.
    home.writeConfig("[Vestrolan]\r\nFilial=2\r\n");
    EXPECT_EQ(LerConfig("Filial"), "2");
}

// A file left alone for a while is read once and then only looked at: every way it can change
// after that is still seen by the very next call, even a rewrite in place of the same size whose
// write time is put back (as a copy keeping the times does).
TEST(ConfigRead, ChangesToAFileLeftAloneAreSeenAtOnce)
{
    const std::string before = "[Vestrolan]\r\nFilial=1\r\n";
    const std::string after = "[Vestrolan]\r\nFilial=2\r\n";  // the same size
    const auto writeTimeOf = [](const std::string& path) {
        struct stat st{};
        // EXPECT is used because ASSERT returns without a value and does not compile in a lambda
        // that returns one.
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mtim;
    };
    // Sets both the access and the write time. The inode's change time cannot be set this way and
    // moves forward with the call, so it can still give the rewrite away when size and write time
    // match.
    const auto putWriteTimeBack = [](const std::string& path, const timespec& written) {
        const timespec times[2] = {written, written};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const struct {
        const char* name;
        // Receives the home whose file it changes. The case that calls GravarConfig ignores it and
        // depends on XDG_CONFIG_HOME already pointing at that home.
        std::function<void(const TempConfigHome&)> change;
        const char* expected;
    } cases[] = {
        {"rewritten in place, write time put back",
         [&](const TempConfigHome& home) {
             const timespec written = writeTimeOf(home.configFile());
             home.writeConfig(after);
             putWriteTimeBack(home.configFile(), written);
         },
         "2"},
        {"replaced by a rename, write time put back",
         [&](const TempConfigHome& home) {
             const timespec written = writeTimeOf(home.configFile());
             const std::string other = home.folder() + "other.ini";
             QFile f(QString::fromStdString(other));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(after.data(), static_cast<qint64>(after.size()));
             f.close();
             putWriteTimeBack(other, written);
             // After the rename the path names a different inode, although size and write time
             // equal those of the old file.
             ASSERT_EQ(::rename(other.c_str(), home.configFile().c_str()), 0);
         },
         "2"},
        {"removed", [](const TempConfigHome& home) { ASSERT_EQ(::unlink(home.configFile().c_str()), 0); }, ""},
        {"written by this program", [](const TempConfigHome&) { GravarConfig("Filial", "3"); }, "3"},
    };
    // Every file is left alone for longer than file times may be coarse (2 s), all at once.
    std::vector<std::unique_ptr<TempConfigHome>> homes;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        homes.push_back(std::make_unique<TempConfigHome>());
        homes.back()->writeConfig(before);
    }
    ::sleep(3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const TempConfigHome& home = *homes[i];
        // Each home takes over the variable when it is built, so by now it names the last one; it
        // must point at the home of this case before anything is read.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(QString::fromStdString(home.root())));
        EXPECT_EQ(LerConfig("Filial"), "1");
        // The second read may be answered from what the first one kept, and that is the state the
        // change below has to break through.
        EXPECT_EQ(LerConfig("Filial"), "1");
        cases[i].change(home);
        EXPECT_EQ(LerConfig("Filial"), cases[i].expected);
        // Read again so that the new value, too, is shown to hold once it has been picked up.
        EXPECT_EQ(LerConfig("Filial"), cases[i].expected);
    }
    // The homes give the folders back in the reverse order, each the one it found.
    while (!homes.empty())
        homes.pop_back();
}

// --- Writing ---------------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file (and no folder)
    // Saved one after the other in this order, each save rewriting the file left by the one
    // before.
    std::vector<std::pair<std::string, std::string>> writes;
    // Compared byte for byte, line ends and empty lines included.
    std::string after;
};

// A save parses the whole file and writes it out again, so untouched lines are normalized along
// with the changed one. Line ends become CR LF, blanks around the equals sign go and exactly one
// empty line separates two sections: saving Filial turns "CC_ESTOQUE = 7" into "CC_ESTOQUE=7" as
// well.
TEST(ConfigWrite, ExactBytesOfTheRewrittenFile)
{
    // Lines before the first header belong to no section and are lost, unless a comment comes
    // first: it then acts as a section and holds the lines after it, with no empty line following.
    // A line without an equals sign is kept as a value with an empty key, so "solto" returns as
    // "=solto". Behind a byte-order mark the first header is not recognized, and the keys under it
    // are dropped.
    const WriteCase cases[] = {
        {"first save on a new device", std::nullopt,
         {{"URLServer", "http://10.0.0.5:8080"}, {"Filial", "12"}, {"CC_ESTOQUE", "501"}},
         "[Vestrolan]\r\nURLServer=http://10.0.0.5:8080\r\nFilial=12\r\nCC_ESTOQUE=501\r\n"},
        {"empty values", std::nullopt, {{"URLServer", ""}, {"Filial", ""}},
         "[Vestrolan]\r\nURLServer=\r\nFilial=\r\n"},
        {"existing key keeps place and case", "[Vestrolan]\r\nfilial=1\r\nCC_ESTOQUE=2\r\n", {{"FILIAL", "3"}},
         "[Vestrolan]\r\nfilial=3\r\nCC_ESTOQUE=2\r\n"},
        {"section header keeps its case", "[VESTROLAN]\r\nFilial=1\r\n", {{"Filial", "3"}},
         "[VESTROLAN]\r\nFilial=3\r\n"},
        {"blanks inside brackets: second section added", "[ Vestrolan ]\r\nFilial=1\r\n", {{"Filial", "2"}},
         "[ Vestrolan ]\r\nFilial=1\r\n\r\n[Vestrolan]\r\nFilial=2\r\n"},
        {"blanks around = dropped", "[Vestrolan]\r\n Filial = 1 \r\nCC_ESTOQUE = 7\r\n", {{"Filial", "2"}},
         "[Vestrolan]\r\nFilial=2\r\nCC_ESTOQUE=7\r\n"},
        {"value stored exactly", std::nullopt, {{"CC_ESTOQUE", "  '7'  "}},
         "[Vestrolan]\r\nCC_ESTOQUE=  '7'  \r\n"},
        {"value holding =", std::nullopt, {{"URLServer", "http://h/?a=b"}},
         "[Vestrolan]\r\nURLServer=http://h/?a=b\r\n"},
        {"duplicate: first replaced", "[Vestrolan]\r\nFilial=1\r\nFilial=2\r\n", {{"Filial", "3"}},
         "[Vestrolan]\r\nFilial=3\r\nFilial=2\r\n"},
        {"new key at end of its section", "[Vestrolan]\r\nA=1\r\n\r\n[Outra]\r\nB=2\r\n", {{"Filial", "3"}},
         "[Vestrolan]\r\nA=1\r\nFilial=3\r\n\r\n[Outra]\r\nB=2\r\n"},
        {"new section after the others", "[Outra]\r\nB=2", {{"Filial", "3"}},
         "[Outra]\r\nB=2\r\n\r\n[Vestrolan]\r\nFilial=3\r\n"},
        {"empty section kept", "[A]\r\n[Vestrolan]\r\n", {{"Filial", "3"}},
         "[A]\r\n\r\n[Vestrolan]\r\nFilial=3\r\n"},
        {"lines before first section dropped", "solto\r\nA=1\r\n[Vestrolan]\r\nFilial=1\r\n", {{"Filial", "2"}},
         "[Vestrolan]\r\nFilial=2\r\n"},
        {"comment keeps the lines after it", "; nota\r\nsolto\r\nA = 1\r\n[Vestrolan]\r\nFilial=1\r\n", {{"Filial", "2"}},
         "; nota\r\n=solto\r\nA=1\r\n[Vestrolan]\r\nFilial=2\r\n"},
        {"two comments before the first section", ";a\r\n;b\r\n[Vestrolan]\r\n", {{"Filial", "2"}},
         ";a\r\n;b\r\n[Vestrolan]\r\nFilial=2\r\n"},
        {"only a comment", "  ; so isto  \r\n", {{"Filial", "2"}},
         "; so isto\r\n[Vestrolan]\r\nFilial=2\r\n"},
        {"comment inside a section stays", "[Vestrolan]\r\n ; comentario \r\nFilial=1\r\n", {{"Filial", "2"}},
         "[Vestrolan]\r\n; comentario\r\nFilial=2\r\n"},
        {"comment holding = is not a key", "[Vestrolan]\r\n;Filial=9\r\n", {{"Filial", "2"}},
         "[Vestrolan]\r\n;Filial=9\r\nFilial=2\r\n"},
        {"line without = comes back after =", "[Vestrolan]\r\nsolto\r\nFilial=1\r\n", {{"Filial", "2"}},
         "[Vestrolan]\r\n=solto\r\nFilial=2\r\n"},
        {"byte-order mark: header and its keys dropped", "\xEF\xBB\xBF[Vestrolan]\r\nFilial=1\r\nCC_ESTOQUE=4\r\n",
         {{"Filial", "2"}}, "[Vestrolan]\r\nFilial=2\r\n"},
        {"LF and CR ends become CR LF, empty lines go", "[A]\n\n\nx=1\r\r[Vestrolan]\nFilial=1", {{"Filial", "2"}},
         "[A]\r\nx=1\r\n\r\n[Vestrolan]\r\nFilial=2\r\n"},
        {"UTF-8 bytes as they are", std::nullopt, {{"CC_ESTOQUE", "Depósito Ω"}},
         "[Vestrolan]\r\nCC_ESTOQUE=Depósito Ω\r\n"},
    };
    for (const auto& c : cases) {
        TempConfigHome home;
        // Without a starting text the folder is missing too, so the first save has to create both
        // the folder and the file.
        if (c.before) home.writeConfig(*c.before);
        for (const auto& [k, v] : c.writes) GravarConfig(k, v);
        EXPECT_EQ(home.readConfig(), c.after) << c.name;
    }
}

TEST(ConfigWrite, MissingFolderReadsEmptyCreatesNothingThenFirstWriteCreatesIt)
{
    TempConfigHome home;
    // A config folder that is not there yet either: every missing folder is made.
    const std::string nested = home.root() + "/a/b";
    qputenv("XDG_CONFIG_HOME", nested.c_str());

    for (const char* key : {"URLServer", "Filial", "CC_ESTOQUE"}) EXPECT_EQ(LerConfig(key), "");
    // Looks for the topmost missing folder, because creating anything on the way to the settings
    // file would have to begin there.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.root() + "/a")));

    GravarConfig("Filial", "12");
    QFile f(QString::fromStdString(nested + "/Dravino/config.ini"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), "[Vestrolan]\r\nFilial=12\r\n");
    EXPECT_EQ(LerConfig("Filial"), "12");
}

// Saving keeps the text exactly as given and reading trims and unquotes it, so a value with outer
// blanks or quotes does not come back as it went in: '5 0' with its quotes is stored in full and
// read as 5 0.
TEST(ConfigWrite, ValuesReadBackTrimmedAndUnquoted)
{
    TempConfigHome home;
    const std::pair<std::string, std::string> cases[] = {
        {"  501  ", "501"}, {"\"501\"", "501"}, {"'5 0'", "5 0"}, {"\t7", "7"}, {"a=b", "a=b"}, {"", ""},
    };
    for (const auto& [stored, read] : cases) {
        GravarConfig("CC_ESTOQUE", stored);
        EXPECT_EQ(LerConfig("CC_ESTOQUE"), read) << "stored [" << stored << "]";
    }
}

TEST(ConfigWrite, ReplacesByRenameLeavingNoTemporaryFileAndKeepingPermissions)
{
    TempConfigHome home;
    home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
    // An explicit mode makes the later check independent of the umask; the new file has to take it
    // over from the old one.
    ASSERT_EQ(::chmod(home.configFile().c_str(), 0640), 0);
    struct stat before{};
    ASSERT_EQ(::stat(home.configFile().c_str(), &before), 0);

    GravarConfig("Filial", "2");

    struct stat after{};
    ASSERT_EQ(::stat(home.configFile().c_str(), &after), 0);
    // A new inode proves that another file took over the name. A process that had the old file
    // open goes on reading its complete old content.
    EXPECT_NE(before.st_ino, after.st_ino) << "the file was rewritten in place";
    // The mask removes the file type bits and leaves the permission bits for the comparison.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(filesIn(home.folder()), std::vector<std::string>{"config.ini"});
    EXPECT_EQ(home.readConfig(), "[Vestrolan]\r\nFilial=2\r\n");
}

TEST(ConfigWrite, LinkedSettingsFileIsWrittenWhereTheLinkPoints)
{
    TempConfigHome home;
    const std::string real = home.root() + "/real.ini";
    {
        QFile f(QString::fromStdString(real));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Vestrolan]\r\nFilial=1\r\n");
    }
    QDir().mkpath(QString::fromStdString(home.folder()));
    // The rename must happen at the target of the link. Renaming onto the link's own path would
    // replace the link with an ordinary file and leave real.ini with its old content.
    ASSERT_EQ(::symlink(real.c_str(), home.configFile().c_str()), 0);

    GravarConfig("Filial", "2");

    EXPECT_TRUE(QFileInfo(QString::fromStdString(home.configFile())).isSymLink());
    // Opening the path follows the link, so these bytes come from real.ini.
    EXPECT_EQ(home.readConfig(), "[Vestrolan]\r\nFilial=2\r\n");
    EXPECT_EQ(LerConfig("Filial"), "2");
}

TEST(ConfigWrite, FailedWriteKeepsTheOldFileWhole)
{
    TempConfigHome home;
    const std::string old = "[Vestrolan]\r\nURLServer=http://old\r\nFilial=1\r\n";
    home.writeConfig(old);

    // A file-size limit makes the write of the new content fail half-way, even for root.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the store can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // The new content is over 200 bytes long, so 16 let the write begin but not finish. Only the
    // soft limit is lowered, which allows an unprivileged process to raise it again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The message is only kept here and checked once the limit is back, since the test's own
    // output may go to a file and would be subject to the same limit.
    const std::string err = errorOf([] { GravarConfig("URLServer", std::string(200, 'x')); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(err, "Unable to create file \"" + home.configFile() + "\"");
    EXPECT_EQ(home.readConfig(), old);
    EXPECT_EQ(filesIn(home.folder()), std::vector<std::string>{"config.ini"});
}

// A save killed half-way leaves its temporary file ".config.ini.tmp<pid>-<n>"; the next save (and
// the start) removes those whose writer is gone and nothing else.
TEST(ConfigWrite, LeftoverTemporariesOfGoneWritersGoOthersStay)
{
    // A process that has ended and been reaped: its id names no process now.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit skips exit handlers and the flushing of buffers copied from the parent, so the child
    // leaves no trace in the test's output.
    if (gone == 0) ::_exit(0);
    // Until it is waited for, a child that has ended still occupies its process id and would not
    // count as gone.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(::getpid());

    const std::vector<std::string> removed = {
        ".config.ini.tmp" + dead + "-0",
        ".config.ini.tmp" + dead + "-17",
    };
    // A file may go only if its whole name fits the pattern and its process no longer exists. Each
    // name here breaks one of these conditions: the writer is alive, the base name differs,
    // something follows the number, or the process id or the number is missing.
    const std::vector<std::string> kept = {
        ".config.ini.tmp" + live + "-0",   // a save still running
        ".config.ini.tmp1-0",              // init never goes away
        ".other.ini.tmp" + dead + "-0",    // another file's
        ".config.ini.tmp" + dead + "-0x",  // not the pattern
        ".config.ini.tmp" + dead,
        "config.ini.tmp" + dead + "-0",
        ".config.ini.tmp-0",
        "notes.txt",
    };
    // The two occasions for cleaning up: a save, and the explicit call after a read. Each runs in
    // a home of its own, so the first cannot do the work of the second.
    const std::vector<std::function<void()>> triggers = {
        [] { GravarConfig("Filial", "2"); },
        [] { LerConfig("Filial"); LimparTemporariosConfig(); },
    };
    for (size_t t = 0; t < triggers.size(); ++t) {
        TempConfigHome home;
        home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
        for (const auto& names : {removed, kept})
            for (const std::string& name : names) {
                QFile f(QString::fromStdString(home.folder() + "/" + name));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name;
                // A text broken off in the middle of a line, as an interrupted save would leave
                // it.
                f.write("[Vestrolan]\r\nFil");
            }
        // A folder with a gone writer's name is not a file a save left.
        const std::string folderNamed = ".config.ini.tmp" + dead + "-5";
        ASSERT_TRUE(QDir().mkdir(QString::fromStdString(home.folder() + "/" + folderNamed)));

        triggers[t]();

        // Everything except the removed names must still be there. Both lists are sorted before
        // the comparison because they are put together in different orders.
        std::vector<std::string> expected = kept;
        expected.push_back(folderNamed);
        expected.push_back("config.ini");
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> left = filesIn(home.folder());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, expected) << "trigger " << t;
    }
}

// A writer killed at any point of a save: the next save leaves only the settings file.
TEST(ConfigWrite, SaveKilledHalfWayLeavesNothingAfterTheNextSave)
{
    TempConfigHome home;
    home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
    // A value of 65536 bytes makes each save take longer, which raises the chance that the kill
    // falls inside one.
    const std::string big(64 * 1024, 'x');
    // The writers are killed after about 20, 23, 26, 29 and 32 milliseconds, so the rounds do not
    // all stop at the same point of a save.
    for (int round = 0; round < 5; ++round) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child never leaves this loop and ends only by the signal, so it cannot run on
            // into the checks meant for the parent.
            for (;;) GravarConfig("Observacao", big);
        }
        ::usleep(20000 + 3000 * round);
        ::kill(writer, SIGKILL);
        // Waiting for the child frees its process id; only then do its temporary files count as
        // those of a writer that is gone.
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    }

    GravarConfig("Filial", "2");

    EXPECT_EQ(filesIn(home.folder()), std::vector<std::string>{"config.ini"});
    EXPECT_EQ(LerConfig("Filial"), "2");
    const std::string observacao = LerConfig("Observacao");
    // Empty is allowed because a writer may be killed before its first save is complete. Anything
    // else must be the whole value, since the rename puts a file in place only after it has been
    // written.
    EXPECT_TRUE(observacao.empty() || observacao == big) << "a save's content came half-way";
}

// --- Errors ----------------------------------------------------------------------------------------

// Something in the way of the settings file: reading and writing say what, with the store's
// texts ("{root}" and "{file}" stand for the config folder and the settings file), and what is
// in the way is left as it was.
TEST(ConfigErrors, WhatIsInTheWayIsReportedAndLeftAsItWas)
{
    struct Case {
        const char* name;
        bool rootGetsThrough;  // root reads and writes any file: the case cannot happen for root
        std::function<int(const TempConfigHome&)> arrange;  // returns a descriptor to close, or -1
        const char* readError;   // of LerConfig; "(no error)": it reads readValue
        const char* readValue;
        const char* writeError;  // of GravarConfig; nullptr: not tried
    };
    // The cases differ in the step that fails. An ordinary file or a folder in the way still lets
    // a read end as if there were no settings, and only the save fails; a socket or an unreadable
    // file stops the read itself.
    const Case cases[] = {
        {"a file where the folder belongs", false,
         [](const TempConfigHome& home) {
             // With a plain file named Dravino the path to config.ini leads nowhere, so reading
             // finds no settings and saving fails as soon as it needs the folder.
             QFile f(QString::fromStdString(home.root() + "/Dravino"));
             f.open(QIODevice::WriteOnly);
             f.write("not a folder");
             return -1;
         },
         "(no error)", "", "Could not create directory \"{root}/Dravino/\""},
        {"a folder where the file belongs", false,
         [](const TempConfigHome& home) {
             // Given the full file path, mkpath turns config.ini itself into a folder.
             QDir().mkpath(QString::fromStdString(home.configFile()));
             return -1;
         },
         "(no error)", "", "Unable to create file \"{file}\""},
        // A socket exists at the path but no one can open it, not even root; writing reads the
        // file first.
        {"a socket where the file belongs", false,
         [](const TempConfigHome& home) {
             QDir().mkpath(QString::fromStdString(home.folder()));
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // The address holds the path in a short fixed array. The path and its ending zero
             // must both fit, or the copy below would write past the array.
             if (s < 0 || home.configFile().size() >= sizeof addr.sun_path)
                 return s;
             std::strcpy(addr.sun_path, home.configFile().c_str());
             // Binding is what creates the socket at the settings path. The descriptor is returned
             // so that the socket stays open until the checks are done.
             EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             return s;
         },
         "Unable to open file \"{file}\"", "", "Unable to open file \"{file}\""},
        {"a file no one may read", true,
         [](const TempConfigHome& home) {
             home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
             EXPECT_EQ(::chmod(home.configFile().c_str(), 0), 0);
             return -1;
         },
         "Unable to open file \"{file}\"", "", nullptr},
        {"a folder no one may write into", true,
         [](const TempConfigHome& home) {
             home.writeConfig("[Vestrolan]\r\nFilial=1\r\n");
             // The settings file can still be read, but a save has to create its temporary file in
             // this folder, so it fails whatever the permissions of the file itself are.
             EXPECT_EQ(::chmod(home.folder().c_str(), 0555), 0);
             return -1;
         },
         "(no error)", "1", "Unable to create file \"{file}\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips only this case and not the whole test, because the remaining ones hold for root as
        // well.
        if (c.rootGetsThrough && ::geteuid() == 0)
            continue;
        TempConfigHome home;
        // Puts the real paths in place of the markers: with the root /tmp/t, "{root}/Dravino/"
        // becomes "/tmp/t/Dravino/". The search starts from the beginning after each replacement,
        // so it ends only as long as the inserted path does not contain the marker itself.
        const auto expand = [&](std::string text) {
            for (const auto& [name, value] : {std::pair{"{root}", home.root()}, std::pair{"{file}", home.configFile()}})
                for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                    text.replace(at, std::string_view(name).size(), value);
            return text;
        };
        const int descriptor = c.arrange(home);
        // Taken after the obstacle is in place and compared after both attempts, so a leftover
        // temporary file, a new folder or changed content would all show.
        const auto before = std::tuple(filesIn(home.root()), filesIn(home.folder()), home.readConfig());

        EXPECT_EQ(errorOf([] { LerConfig("Filial"); }), expand(c.readError));
        // The value is read only where no error is expected; elsewhere this second call would
        // throw out of the test.
        if (std::string(c.readError) == "(no error)") {
            EXPECT_EQ(LerConfig("Filial"), c.readValue);
        }
        if (c.writeError) {
            EXPECT_EQ(errorOf([] { GravarConfig("Filial", "2"); }), expand(c.writeError));
        }
        EXPECT_EQ(std::tuple(filesIn(home.root()), filesIn(home.folder()), home.readConfig()), before);
        // Closed after the last comparison; -1 marks a case that opened no descriptor.
        if (descriptor >= 0)
            ::close(descriptor);
    }
}

// --- The INI object itself -------------------------------------------------------------------------

TEST(IniFile, ParsesSectionsAndEntriesAsWritten)
{
    // Seven lines give three sections. The leading comment opens one that takes in k=v, "[ A ]"
    // opens one that keeps the blanks in its name, and "[]" opens one with an empty name. The
    // comment inside the second section is an entry and does not open a section.
    auto ini = plat::IniFile::fromText("; topo\r\nk=v\r\n[ A ]\r\n;c\r\nsem igual\r\n x = y = z \r\n[]\r\n");
    const auto& s = ini.sections();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s[0].comment);
    EXPECT_EQ(s[0].name, "; topo");
    ASSERT_EQ(s[0].entries.size(), 1u);
    EXPECT_EQ(s[0].entries[0].key, "k");
    EXPECT_EQ(s[1].name, " A ");
    ASSERT_EQ(s[1].entries.size(), 3u);
    EXPECT_TRUE(s[1].entries[0].comment);
    // A line without an equals sign is held as a value under an empty key, so that a save can
    // write it back instead of losing it.
    EXPECT_EQ(s[1].entries[1].key, "");
    EXPECT_EQ(s[1].entries[1].value, "sem igual");
    EXPECT_EQ(s[1].entries[2].key, "x");
    // Only the first equals sign divides the line, and the blanks next to it and at both ends are
    // trimmed; the second one stays in the value.
    EXPECT_EQ(s[1].entries[2].value, "y = z");
    EXPECT_EQ(s[2].name, "");
    // The lookup ignores letter case but not blanks: " a " finds the section " A ", while "A"
    // finds none and the default is returned.
    EXPECT_EQ(ini.readString(" a ", "X"), "y = z");
    EXPECT_EQ(ini.readString("A", "x", "fallback"), "fallback");
}

// Letters outside ASCII are compared byte for byte. "SEçãO" finds the section because only e and o
// differ in case, while "SEÇÃO" also changes the bytes of the accented letters and finds nothing.
// The same rule holds for keys, so "çhave" does not match "Çhave".
TEST(IniFile, LetterCaseFoldsOnlyAsciiLetters)
{
    auto ini = plat::IniFile::fromText("[Seção]\r\nÇhave=1\r\n");
    EXPECT_EQ(ini.readString("SEçãO", "Çhave"), "1");
    EXPECT_EQ(ini.readString("SEÇÃO", "Çhave"), "");
    EXPECT_EQ(ini.readString("Seção", "çhave"), "");
}
