/*
 * Takes the program's title from its executable path, and ends the process after flushing stdio,
 * which _Exit may skip.
 */
#include "platform/widgets/application.h"

#include <QCoreApplication>
#include <QFileInfo>


#include <cstdio>
#include <cstdlib>

namespace plat {

std::string applicationTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

void terminateNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace plat
