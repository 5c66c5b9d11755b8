#pragma once
// Shortens the exchange's limits for one test and puts them back afterwards.

#include <chrono>

#include "http/http.h"

namespace testsupport {

class ScopedHttpLimits {
public:
    ScopedHttpLimits(std::chrono::milliseconds connect, std::chrono::milliseconds io)
        : saved_(http::limits())
    {
        http::limits().connect = connect;
        http::limits().io = io;
    }
    explicit ScopedHttpLimits(const http::Limits& shortened) : saved_(http::limits()) { http::limits() = shortened; }
    ~ScopedHttpLimits() { http::limits() = saved_; }
    ScopedHttpLimits(const ScopedHttpLimits&) = delete;
    ScopedHttpLimits& operator=(const ScopedHttpLimits&) = delete;

private:
    http::Limits saved_;
};

} // namespace testsupport
