#pragma once
// Input that arrives while a server call keeps the GUI thread busy: taps are dropped, keys are held
// until the handler that made the call has ended, then handed to the focused window in order.

#include <functional>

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

// Runs a blocking call on a thread of its own while the GUI thread waits in an event loop that
// paints but hands on no user input: taps are dropped and keys held as above, for as long as the
// call runs. The busy cursor shows meanwhile, and the busy sign, when one is set, is told when the
// wait starts (true) and ends (false). Errors of the call are raised again here.
void runWhilePainting(const std::function<void()>& call);
void setBusySign(std::function<void(bool busy)> sign);
// True while runWhilePainting waits for a call, or while dropQueuedPointerInput hands over what
// queued during one: what runs then (timers, queued calls) runs in the middle of a handler.
bool waitingForCall();

// Server calls from now on: run by runWhilePainting, ended by dropQueuedPointerInput.
void installServerCallWaiting();

} // namespace plat
