#pragma once
// The handler guard: every event handler runs through it, so no exception ever crosses a Qt
// frame. An error reaches the application's error box; the silent abort is dropped.

#include "platform/widgets/heldinput.h"

#include <exception>
#include <string>
#include <utility>

namespace plat {

// Shows the error box for an error that left a handler (text rules, OK / Cancel).
void reportException(std::exception_ptr error) noexcept;

// The text of the error box for an error message.
std::string errorBoxText(const std::string& message);

template <class F>
void runGuarded(F&& f) noexcept
{
    detail::HandlerScope scope;
    try {
        std::forward<F>(f)();
    } catch (...) {
        reportException(std::current_exception());
    }
}

// Wraps a handler for connect(): whatever the signal's arguments, the handler runs guarded.
template <class F>
auto guarded(F f)
{
    return [f = std::move(f)](auto&&...) mutable { runGuarded(f); };
}

} // namespace plat
