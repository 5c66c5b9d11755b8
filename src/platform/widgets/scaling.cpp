#include "platform/widgets/scaling.h"

#include "platform/widgets/application.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <qpa/qplatformscreen.h>

#include <cmath>
#include <cstdio>

namespace plat {

DisplayScale applyDisplayScale(std::string_view setting)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    // A setting names the whole factor: Qt's variables no longer count, the display's own ratio
    // is divided out below.
    if (scaleSetting(setting)) QHighDpiScaling::setGlobalFactor(1);

    DisplayScaleInput input;
    input.pixelRatio = screen->devicePixelRatio();
    const QRect area = screen->handle()->availableGeometry();  // the platform's own pixels
    const qreal platformRatio = screen->handle()->devicePixelRatio();
    input.width = static_cast<int>(std::lround(area.width() * platformRatio));
    input.height = static_cast<int>(std::lround(area.height() * platformRatio));
    input.scaledByVariables = scalingVariableSet();
    input.setting = setting;

    const DisplayScale chosen = chooseDisplayScale(input);
    if (chosen.globalFactor) {
        QHighDpiScaling::setGlobalFactor(*chosen.globalFactor);
        // The window system draws the pointer, the busy sign among them, from the cursor theme
        // at the size this variable names (X11 and Wayland); it grows with the screens unless
        // the session names a size itself.
        if (qEnvironmentVariableIsEmpty("XCURSOR_SIZE"))
            qputenv("XCURSOR_SIZE", QByteArray::number(std::lround(kDesignCursorSize * displayScale())));
    }
    if (!chosen.warning.empty())
        std::fprintf(stderr, "%s: %s\n", applicationTitle().c_str(), chosen.warning.c_str());
    return chosen;
}

double displayScale()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

} // namespace plat
