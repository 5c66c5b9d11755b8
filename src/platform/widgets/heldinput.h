#pragma once
// Input that arrives while a server call keeps the GUI thread busy: taps are dropped, keys are held
// until the handler that made the call has ended, then handed to the focused window in order.

namespace plat {

namespace detail {
// Marks a handler running on the GUI thread (the handler guard opens one around each handler).
// Keys held back during a server call are handed on when the handler that made the call ends.
struct HandlerScope {
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};
int handlerDepth();
} // namespace detail

// Called when a blocking server call returns: drops the taps and clicks that queued up meanwhile,
// and holds the keys until the handler that made the call has ended.
void dropQueuedPointerInput();

} // namespace plat
