#include "platform/widgets/device.h"

#include <QGuiApplication>
#include <QScreen>

namespace plat {

QSize displaySize()
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize(240, 320);
}

QRect workArea()
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 240, 320);
}

} // namespace plat
