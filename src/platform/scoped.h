#pragma once
// Scope guards: an action that runs when the scope ends, and a flag set for the length of a
// scope; both on every way out, an exception included.

#include <utility>

namespace plat {

template <class F>
class AtScopeEnd {
public:
    explicit AtScopeEnd(F action) : action_(std::move(action)) {}
    ~AtScopeEnd() { action_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    F action_;
};

// Gives the flag a value and puts back the one it had when the scope ends.
class ScopedFlag {
public:
    explicit ScopedFlag(bool& flag, bool value = true) : flag_(flag), old_(flag) { flag_ = value; }
    ~ScopedFlag() { flag_ = old_; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    bool& flag_;
    bool old_;
};

} // namespace plat
