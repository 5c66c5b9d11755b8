#include "platform/widgets/device.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <qpa/qplatformscreen.h>

#include <cmath>

namespace plat {

namespace {

// A rectangle of the display's pixels in the screens' pixels, rounded outwards: where the display
// scale does not divide the display evenly, a window of this size still covers its last row and
// column (the part of a pixel past the edge is not shown).
QRect covering(const QRect& native, qreal factor)
{
    if (factor == 1.0) return native;
    const int left = static_cast<int>(std::floor(native.left() / factor));
    const int top = static_cast<int>(std::floor(native.top() / factor));
    const int right = static_cast<int>(std::ceil((native.left() + native.width()) / factor));
    const int bottom = static_cast<int>(std::ceil((native.top() + native.height()) / factor));
    return QRect(left, top, right - left, bottom - top);
}

} // namespace

QSize displaySize()
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? covering(s->handle()->geometry(), QHighDpiScaling::factor(s)).size() : QSize(240, 320);
}

QRect workArea()
{
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? covering(s->handle()->availableGeometry(), QHighDpiScaling::factor(s)) : QRect(0, 0, 240, 320);
}

QSize displayPixels()
{
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return QSize(240, 320);
    const qreal ratio = s->handle()->devicePixelRatio();
    const QSize native = s->handle()->geometry().size();
    return QSize(static_cast<int>(std::lround(native.width() * ratio)),
                 static_cast<int>(std::lround(native.height() * ratio)));
}

bool windowSystemPlacesWindows()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void useDesignedLook()
{
    static const char* const withoutWindowSystem[] = {"linuxfb", "eglfs", "vnc", "minimalegl", "vkkhrdisplay"};
    const QString platform = QGuiApplication::platformName();
    bool bare = false;
    for (const char* name : withoutWindowSystem) bare = bare || platform == QLatin1String(name);
    if (!bare) return;
    if (qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE")) QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
}

} // namespace plat
