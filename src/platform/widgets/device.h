#pragma once
// The device's display: its whole size and the work area left by panels and task bars, in the
// screens' pixels (the display's own pixels over the display scale, rounded outwards), and its
// size in its own pixels.

#include <QRect>
#include <QSize>

namespace plat {

QSize displaySize();  // the whole physical display
QRect workArea();     // where screens are placed when first shown
QSize displayPixels();  // the whole physical display in its own pixels

// The window system places windows itself and tells a program nothing of their position
// (Wayland): a screen asks to be shown full screen instead of being placed.
bool windowSystemPlacesWindows();

// Without a window system (linuxfb, eglfs, vnc) the toolkit takes the Windows style and a
// 12-point font; the screens are laid out for Fusion and 9-point Sans Serif, what X11 and Wayland
// give them. Called once the application object exists; a style asked for with QT_STYLE_OVERRIDE
// is kept.
void useDesignedLook();

} // namespace plat
