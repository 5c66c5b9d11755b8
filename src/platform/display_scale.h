#pragma once
// How much the 240 x 320 design of the screens is enlarged on the display: a factor chosen from
// the display's size when the program starts, unless Qt's own variables or the display's pixel
// ratio already scale it; the settings key "Escala" names the factor outright.

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The design's size in pixels: what the screens are laid out for at factor 1.
inline constexpr int kDesignWidth = 240;
inline constexpr int kDesignHeight = 320;
// The pointer's size in pixels at factor 1, as desktops have it at 96 dpi.
inline constexpr int kDesignCursorSize = 24;
// The factor named by a setting lies in [kMinScale, kMaxScale].
inline constexpr double kMinScale = 1.0;
inline constexpr double kMaxScale = 10.0;

// The automatic factor for a work area of width x height physical pixels: as large as fits the
// design on it in both directions, rounded down to a quarter, never below 1.
double automaticScale(int width, int height);

// The factor a setting's text names: a decimal number with "." or "," as its decimal symbol
// ("1.5", "1,5", "2"), blanks at both ends ignored, within [kMinScale, kMaxScale]. Nothing for
// empty text or anything else.
std::optional<double> scaleSetting(std::string_view text);

// What the program knows at start, before any window exists.
struct DisplayScaleInput {
    int width = kDesignWidth;     // the work area, in the display's physical pixels
    int height = kDesignHeight;
    double pixelRatio = 1;        // how much the window system or Qt's variables already enlarge
    bool scaledByVariables = false;  // one of Qt's scaling variables is set (scalingVariableSet)
    std::string_view setting;     // the "Escala" key's text; empty when absent
};

// Where the factor comes from.
enum class ScaleSource {
    Automatic,  // the display's size (factor 1 on a display of the design's size)
    Setting,    // the "Escala" key
    Variables,  // Qt's scaling variables, left to Qt
    Display,    // the display's own pixel ratio, left to Qt
};

struct DisplayScale {
    // Qt's global factor to set, or nothing to leave Qt's scaling as it is. With a setting it is
    // the setting over the pixel ratio, so the design shows at the factor the setting names.
    std::optional<double> globalFactor;
    ScaleSource source = ScaleSource::Automatic;
    // A line for the log when the setting's text is not used; empty otherwise.
    std::string warning;
};

DisplayScale chooseDisplayScale(const DisplayScaleInput& input);

// Whether the environment sets one of the variables by which Qt scales on its own
// (QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS, QT_ENABLE_HIGHDPI_SCALING,
// QT_SCALE_FACTOR_ROUNDING_POLICY, QT_USE_PHYSICAL_DPI); an empty value counts as not set.
bool scalingVariableSet();

} // namespace plat
