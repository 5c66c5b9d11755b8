#pragma once
// A call that blocks until the server has answered, and its end. Input that queued meanwhile is
// still waiting at the end; the GUI installs a hook that deals with it (taps made while the
// screen looked busy must not act on the controls that are enabled again afterwards).

#include <functional>

namespace plat {

// How a blocking call is run: by default right where it is asked for. The GUI installs a runner
// that moves the call off the GUI thread while the screens keep painting; the runner returns
// when the call has ended and passes on any error it raised. Returns the runner it replaces.
using BlockingCallRunner = std::function<void(const std::function<void()>& call)>;
BlockingCallRunner setBlockingCallRunner(BlockingCallRunner runner);
void runBlockingCall(const std::function<void()>& call);

// Installs the hook run at the end of every blocking call; an empty function removes it.
// Returns the hook it replaces.
std::function<void()> setBlockingCallEndHook(std::function<void()> hook);

// Called right after a blocking call returns, before anything is shown.
void blockingCallEnded();

} // namespace plat
