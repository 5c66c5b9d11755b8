// The display scale the program chooses at start, from the display's size and pixel ratio, Qt's
// scaling variables and the "Escala" setting.

#include <gtest/gtest.h>

#include <QByteArray>

#include <optional>
#include <string>

#include "platform/display_scale.h"

using plat::DisplayScaleInput;
using plat::ScaleSource;

namespace {

const char* sourceName(ScaleSource s)
{
    switch (s) {
    case ScaleSource::Automatic: return "automatic";
    case ScaleSource::Setting: return "setting";
    case ScaleSource::Variables: return "variables";
    case ScaleSource::Display: return "display";
    }
    return "?";
}

} // namespace

TEST(DisplayScale, ChosenFromSizeRatioVariablesAndSetting)
{
    struct Case {
        int width, height;
        double ratio;
        bool variables;
        const char* setting;
        std::optional<double> global;  // Qt's global factor set, or left alone
        ScaleSource source;
        bool warns;
    };
    const std::optional<double> leave;
    const Case cases[] = {
        // The design's own display: nothing is touched.
        {240, 320, 1, false, "", leave, ScaleSource::Automatic, false},
        // Portrait displays: the width decides.
        {480, 800, 1, false, "", 2.0, ScaleSource::Automatic, false},
        {480, 640, 1, false, "", 2.0, ScaleSource::Automatic, false},
        {720, 1280, 1, false, "", 3.0, ScaleSource::Automatic, false},
        {1080, 1920, 1, false, "", 4.5, ScaleSource::Automatic, false},
        {800, 1280, 1, false, "", 3.25, ScaleSource::Automatic, false},  // 3.33 down to a quarter
        {600, 1024, 1, false, "", 2.5, ScaleSource::Automatic, false},
        {479, 800, 1, false, "", 1.75, ScaleSource::Automatic, false},   // just short of 2
        // Landscape and short work areas: the 320 rows must fit too.
        {1920, 1080, 1, false, "", 3.25, ScaleSource::Automatic, false},
        {1280, 800, 1, false, "", 2.5, ScaleSource::Automatic, false},
        {720, 1250, 1, false, "", 3.0, ScaleSource::Automatic, false},   // a panel takes 30 rows
        // Smaller than the design: never below 1.
        {200, 300, 1, false, "", leave, ScaleSource::Automatic, false},
        {320, 240, 1, false, "", leave, ScaleSource::Automatic, false},
        // Qt's variables or the display's own ratio already scale: left to Qt.
        {720, 1280, 1, true, "", leave, ScaleSource::Variables, false},
        {720, 1280, 2, false, "", leave, ScaleSource::Display, false},
        {720, 1280, 1.25, false, "", leave, ScaleSource::Display, false},
        {720, 1280, 1.0000001, false, "", 3.0, ScaleSource::Automatic, false},
        // The setting names the factor the design shows at, over everything else.
        {720, 1280, 1, false, "1.5", 1.5, ScaleSource::Setting, false},
        {720, 1280, 1, false, "1,5", 1.5, ScaleSource::Setting, false},   // regional comma
        {720, 1280, 1, false, " 2 ", 2.0, ScaleSource::Setting, false},
        {720, 1280, 1, false, "1", 1.0, ScaleSource::Setting, false},     // the design's own size
        {240, 320, 1, false, "2", 2.0, ScaleSource::Setting, false},      // even past the display
        {720, 1280, 1, false, "10", 10.0, ScaleSource::Setting, false},
        {720, 1280, 1, true, "2", 2.0, ScaleSource::Setting, false},
        {720, 1280, 2, false, "3", 1.5, ScaleSource::Setting, false},     // the display gives 2
        {720, 1280, 2, false, "1", 0.5, ScaleSource::Setting, false},
        // A setting that is no such number is reported and the factor chosen as without it.
        {720, 1280, 1, false, "abc", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "0", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "-1", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "0,5", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "10.5", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "1.000,5", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "1e1", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "2x", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "2.", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, ",5", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, false, "1 5", 3.0, ScaleSource::Automatic, true},
        {720, 1280, 1, true, "abc", leave, ScaleSource::Variables, true},
        // Blank is absent.
        {720, 1280, 1, false, "  ", 3.0, ScaleSource::Automatic, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " ratio " << c.ratio
                                        << " variables " << c.variables << " setting \"" << c.setting << "\"");
        DisplayScaleInput in;
        in.width = c.width;
        in.height = c.height;
        in.pixelRatio = c.ratio;
        in.scaledByVariables = c.variables;
        in.setting = c.setting;
        const plat::DisplayScale out = plat::chooseDisplayScale(in);
        EXPECT_EQ(out.globalFactor, c.global);
        EXPECT_STREQ(sourceName(out.source), sourceName(c.source));
        EXPECT_EQ(!out.warning.empty(), c.warns) << out.warning;
    }
}

TEST(DisplayScale, WarningNamesTheSettingAndWhatItTakes)
{
    DisplayScaleInput in;
    in.setting = " 1.5x ";
    EXPECT_EQ(plat::chooseDisplayScale(in).warning,
              "Escala \"1.5x\" ignorada: use um número de 1 a 10, como 1,5 ou 2");
}

TEST(DisplayScale, AnyOfQtsScalingVariablesCounts)
{
    const char* names[] = {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING",
                           "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_USE_PHYSICAL_DPI"};
    for (const char* name : names) qunsetenv(name);
    EXPECT_FALSE(plat::scalingVariableSet());
    for (const char* name : names) {
        SCOPED_TRACE(name);
        qputenv(name, "");
        EXPECT_FALSE(plat::scalingVariableSet());  // empty is as good as unset
        qputenv(name, "1");
        EXPECT_TRUE(plat::scalingVariableSet());
        qunsetenv(name);
    }
    qputenv("QT_FONT_DPI", "192");  // fonts only; the screens size theirs in pixels
    EXPECT_FALSE(plat::scalingVariableSet());
    qunsetenv("QT_FONT_DPI");
}
