#include "platform/device_path.h"

#include <QStandardPaths>

namespace plat {

std::string mapDevicePath(const std::string& devicePath)
{
    std::string root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
    std::string rel = devicePath;
    for (char& c : rel)
        if (c == '\\') c = '/';
    if (!rel.empty() && rel.front() != '/') rel.insert(rel.begin(), '/');
    return root + rel;
}

} // namespace plat
