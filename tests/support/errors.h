#pragma once
// The error texts tests compare against.

#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

// The text of the plat::Error that `f` throws; "(no error)" when it throws none.
template <class F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const plat::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The error of a strict JSON lookup of `path` that stops at `element`.
inline std::string invalidPath(std::string_view path, std::string_view element)
{
    return "Path \"" + std::string(path) + "\" invalid: element \"" + std::string(element) + "\" not found.";
}

} // namespace testsupport
