// The console's own style sheet and script, built into the program (no files to install, nothing
// from another site). Chart.js comes from Debian's libjs-chart.js.
#pragma once

namespace stock::console {

extern const char* const kConsoleCss;
extern const char* const kConsoleJs;

} // namespace stock::console
