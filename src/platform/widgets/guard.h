#pragma once
// The handler guard: every event handler runs through it, so no exception ever crosses a Qt
// frame. An error reaches the application's error box; the silent abort is dropped.

#include <exception>
#include <string>
#include <utility>

namespace plat {

// Shows the error box for an error that left a handler (text rules, OK / Cancel).
void reportException(std::exception_ptr error) noexcept;

// The text of the error box for an error message.
std::string errorBoxText(const std::string& message);

namespace detail {
// Marks a handler running on the GUI thread. Keys held back during a server call are handed on
// when the handler that made the call ends (see dropQueuedPointerInput).
struct HandlerScope {
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};
int handlerDepth();
} // namespace detail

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
