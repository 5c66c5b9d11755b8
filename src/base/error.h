#pragma once
// The program's error kinds. Every error the program raises carries its message (UTF-8) in
// plat::Error; plat::Abort ends a handler without any report.

#include <stdexcept>
#include <string>

namespace plat {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The silent abort: the handler guard drops it without a box.
class Abort {};

} // namespace plat
