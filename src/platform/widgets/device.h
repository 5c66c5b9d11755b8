#pragma once
// The device's display: its whole size and the work area left by panels and task bars.

#include <QRect>
#include <QSize>

namespace plat {

QSize displaySize();  // the whole physical display
QRect workArea();     // where screens are placed when first shown

} // namespace plat
