/*
 * Formats a collector's three settings as one text, and separately draws a text as an SVG string
 * from libqrencode's module matrix; the functions share no state.
 */
#include "console/console_qr.h"

#include "base/CodigoConfiguracao.h"

#include <qrencode.h>

#include <memory>

namespace stock::console {

std::string settingsCode(const std::string& url, const std::string& branch, const std::string& stockCostCentre)
{
    return FormatarCodigoConfiguracao({url, branch, stockCostCentre});
}

std::optional<std::string> qrSvg(const std::string& text, int moduleSize)
{
    // Version 0 lets the library pick the smallest symbol that fits; passing the length keeps zero
    // bytes in the text.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        QRcode_free);
    if (!code)
        return std::nullopt;
    constexpr int kQuiet = 4;
    const int width = code->width;
    const int side = width + 2 * kQuiet;
    // Only width and height are in pixels, the viewBox is in modules: 21 modules give side 29 and,
    // at moduleSize 5, 145 pixels.
    const std::string px = std::to_string(side * moduleSize);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"qr\" width=\"" + px + "\" height=\"" + px
                      + "\" viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side)
                      + "\" shape-rendering=\"crispEdges\" role=\"img\">"
                        "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width;) {
            // The lowest bit alone means dark; the others carry the module's role.
            if (!(code->data[y * width + x] & 1)) {
                ++x;
                continue;
            }
            // A run of dark modules in the row as one rectangle.
            int run = 1;
            while (x + run < width && (code->data[y * width + x + run] & 1))
                ++run;
            // Seven dark modules from x 0, y 0 become "M4 4h7v1h-7z".
            svg += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" + std::to_string(run)
                   + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    svg += "\"/></svg>";
    return svg;
}

} // namespace stock::console
