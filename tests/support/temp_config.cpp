/*
 * Redirects three XDG environment variables into one temporary folder and restores them on
 * destruction. The environment belongs to the whole process, so the code under test must look up
 * its paths while the object lives, and nested objects must end in reverse order.
 */
#include "support/temp_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <stdexcept>

namespace testsupport {

TempConfigHome::TempConfigHome()
{
    // Checked before a variable changes: a constructor that throws gets no destructor call to
    // restore them.
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary config folder");
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for an empty one.
    hadOld_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    oldValue_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
    // The device's data (the write-off journal) stays in the test's folder too.
    hadOldData_ = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    oldData_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path() + "/data"));
    hadOldDirs_ = qEnvironmentVariableIsSet("XDG_CONFIG_DIRS");
    oldDirs_ = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir_.path() + "/xdg"));
}

TempConfigHome::~TempConfigHome()
{
    // A variable that was absent is removed again, since an empty one would still count as set.
    if (hadOld_)
        qputenv("XDG_CONFIG_HOME", oldValue_);
    else
        qunsetenv("XDG_CONFIG_HOME");
    if (hadOldData_)
        qputenv("XDG_DATA_HOME", oldData_);
    else
        qunsetenv("XDG_DATA_HOME");
    if (hadOldDirs_)
        qputenv("XDG_CONFIG_DIRS", oldDirs_);
    else
        qunsetenv("XDG_CONFIG_DIRS");
    // A test may have taken permissions away; give them back so the folder can be removed.
    QFile::setPermissions(QString::fromStdString(folder()),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::string TempConfigHome::root() const
{
    return QFile::encodeName(dir_.path()).toStdString();
}

// The "/data" part must match the XDG_DATA_HOME value set in the constructor.
std::string TempConfigHome::dataFolder() const
{
    return root() + "/data/Dravino/";
}

std::string TempConfigHome::folder() const
{
    return root() + "/Dravino/";
}

std::string TempConfigHome::configFile() const
{
    return folder() + "config.ini";
}

namespace {
// Creates missing parent folders, then truncates, so each write replaces the whole file. Without
// Text mode, line endings go out unchanged.
void writeFile(const std::string& folder, const std::string& path, const std::string& bytes)
{
    QDir().mkpath(QString::fromStdString(folder));
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
}
} // namespace

void TempConfigHome::writeConfig(const std::string& bytes) const
{
    writeFile(folder(), configFile(), bytes);
}

// The "/xdg" part must match the constructor's XDG_CONFIG_DIRS value.
void TempConfigHome::writeSystemConfig(const std::string& bytes) const
{
    writeFile(root() + "/xdg/Dravino/", root() + "/xdg/Dravino/config.ini", bytes);
}

std::string TempConfigHome::readConfig() const
{
    QFile f(QString::fromStdString(configFile()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

bool TempConfigHome::configExists() const
{
    return QFileInfo(QString::fromStdString(configFile())).isFile();
}

} // namespace testsupport
