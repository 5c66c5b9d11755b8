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

} // namespace plat
