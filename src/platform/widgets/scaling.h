#pragma once
// Enlarging the screens' design to the display through Qt's own scaling, so text and lines are
// drawn at the display's full resolution.

#include "platform/display_scale.h"

#include <string_view>

namespace plat {

// Sets Qt's global scale factor as chooseDisplayScale decides for the primary screen (its work
// area, its pixel ratio, Qt's scaling variables) and the "Escala" setting's text, and writes the
// warning of a setting that is not used to standard error. Called once the application object
// exists and before any window does.
DisplayScale applyDisplayScale(std::string_view setting);

// The factor the design shows at on the primary screen: physical pixels per design pixel.
double displayScale();

} // namespace plat
