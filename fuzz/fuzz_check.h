#pragma once
// A broken property stops the fuzzer: abort() leaves the input as a crash to replay.

#include <cstdlib>

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}
