#include "platform/blocking_call.h"

#include <utility>

namespace plat {

namespace {
std::function<void()>& hook()
{
    static std::function<void()> h;
    return h;
}
} // namespace

std::function<void()> setBlockingCallEndHook(std::function<void()> h)
{
    return std::exchange(hook(), std::move(h));
}

void blockingCallEnded()
{
    if (hook()) hook()();
}

} // namespace plat
