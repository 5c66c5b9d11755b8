#pragma once
// The end of a call that blocked the GUI thread (a server call). Input that queued meanwhile is
// still waiting; the GUI installs a hook that deals with it (taps made while the screen looked
// busy must not act on the controls that are enabled again afterwards).

#include <functional>

namespace plat {

// Installs the hook run at the end of every blocking call; an empty function removes it.
// Returns the hook it replaces.
std::function<void()> setBlockingCallEndHook(std::function<void()> hook);

// Called right after a blocking call returns, before anything is shown.
void blockingCallEnded();

} // namespace plat
