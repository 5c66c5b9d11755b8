// The settings code a collector's settings screen reads (URL, branch, stock cost centre in one
// line), as text and as a QR code drawn in SVG by the server itself (libqrencode).
#pragma once

#include <optional>
#include <string>

namespace stock::console {

// The collector's own settings code for the three settings, byte for byte as the collector
// writes it.
std::string settingsCode(const std::string& url, const std::string& branch, const std::string& stockCostCentre);

// The text as a QR code (8-bit mode, error correction M), an SVG element of moduleSize pixels a
// module with the four-module quiet zone; none when the text does not fit in a QR code.
std::optional<std::string> qrSvg(const std::string& text, int moduleSize = 5);

} // namespace stock::console
