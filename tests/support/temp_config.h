#pragma once
// Points the user config folder (XDG_CONFIG_HOME) at a fresh temporary folder for the lifetime
// of the object, so "\Dravino\config.ini" maps into it, the system-wide config folders
// (XDG_CONFIG_DIRS) at its "xdg" subfolder, so no settings file of the machine's shows through,
// and the user data folder (XDG_DATA_HOME) at its "data" subfolder, so the write-off journal lands
// there. Restores the old values afterwards.

#include <QByteArray>
#include <QTemporaryDir>

#include <string>

namespace testsupport {

class TempConfigHome {
public:
    TempConfigHome();
    ~TempConfigHome();
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    // The temporary config folder (no trailing "/").
    std::string root() const;
    // <root>/Dravino/ and <root>/Dravino/config.ini, as the settings store maps them.
    std::string folder() const;
    std::string configFile() const;
    // <root>/data/Dravino/, where the write-off journal lives.
    std::string dataFolder() const;

    // Writes the settings file byte for byte, creating its folder.
    void writeConfig(const std::string& bytes) const;
    // Writes the system-wide settings file (<root>/xdg/Dravino/config.ini) the same way.
    void writeSystemConfig(const std::string& bytes) const;
    // The settings file's bytes; empty when there is none.
    std::string readConfig() const;
    bool configExists() const;

private:
    QTemporaryDir dir_;
    QByteArray oldValue_;
    bool hadOld_ = false;
    QByteArray oldData_;
    bool hadOldData_ = false;
    QByteArray oldDirs_;
    bool hadOldDirs_ = false;
};

} // namespace testsupport
