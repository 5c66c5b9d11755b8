#include "platform/display_scale.h"

#include "base/ascii.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plat {

namespace {

// A pixel ratio this close to 1 is 1: the window system's ratio is a quotient of whole numbers.
constexpr double kRatioTolerance = 1e-3;

} // namespace

double automaticScale(int width, int height)
{
    const double fits = std::min(double(width) / kDesignWidth, double(height) / kDesignHeight);
    // Quarter steps: every fourth design pixel lands on a whole display pixel, and displays of
    // nearly the same size get the same look.
    return std::max(1.0, std::floor(fits * 4) / 4);
}

std::optional<double> scaleSetting(std::string_view text)
{
    text = trimBlanksAndControls(text);
    // Digits, then at most one decimal symbol with digits after it; no sign, no exponent.
    std::string number;
    bool decimal = false;
    bool digitsAfter = true;
    for (char c : text) {
        if (isDigit(c)) {
            number += c;
            digitsAfter = true;
        } else if ((c == '.' || c == ',') && !decimal && !number.empty()) {
            number += '.';
            decimal = true;
            digitsAfter = false;
        } else {
            return std::nullopt;
        }
    }
    if (number.empty() || !digitsAfter) return std::nullopt;
    // from_chars reads "." whatever the process locale (the application object sets the system's).
    double value = 0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    if (!(value >= kMinScale && value <= kMaxScale)) return std::nullopt;
    return value;
}

DisplayScale chooseDisplayScale(const DisplayScaleInput& input)
{
    DisplayScale result;
    if (const auto escala = scaleSetting(input.setting)) {
        result.source = ScaleSource::Setting;
        result.globalFactor = *escala / input.pixelRatio;
        return result;
    }
    if (!trimBlanksAndControls(input.setting).empty()) {
        result.warning = "Escala \"" + std::string(trimBlanksAndControls(input.setting)) +
                         "\" ignorada: use um número de 1 a 10, como 1,5 ou 2";
    }
    if (input.scaledByVariables) {
        result.source = ScaleSource::Variables;
        return result;
    }
    if (input.pixelRatio > 1 + kRatioTolerance) {
        result.source = ScaleSource::Display;
        return result;
    }
    const double factor = automaticScale(input.width, input.height);
    if (factor > 1) result.globalFactor = factor;
    return result;
}

bool scalingVariableSet()
{
    static constexpr const char* kVariables[] = {
        "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
        "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_USE_PHYSICAL_DPI",
    };
    return std::any_of(std::begin(kVariables), std::end(kVariables), [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    });
}

} // namespace plat
