/*
 * Keeps one replaceable runner and one end hook for the whole process; runBlockingCall does not
 * fire the hook, which waits for blockingCallEnded.
 */
#include "platform/blocking_call.h"

#include <utility>

namespace plat {

namespace {
std::function<void()>& hook()
{
    // Built on first use, so a hook can be installed even during static initialisation.
    static std::function<void()> h;
    return h;
}
BlockingCallRunner& runner()
{
    static BlockingCallRunner r;
    return r;
}
} // namespace

BlockingCallRunner setBlockingCallRunner(BlockingCallRunner r)
{
    return std::exchange(runner(), std::move(r));
}

void runBlockingCall(const std::function<void()>& call)
{
    if (runner())
        runner()(call);
    else
        call();
}

std::function<void()> setBlockingCallEndHook(std::function<void()> h)
{
    return std::exchange(hook(), std::move(h));
}

void blockingCallEnded()
{
    if (hook()) hook()();
}

} // namespace plat
