// One process-wide instance per type, created on the first Instance call.
#pragma once

namespace Common {

// The instance is a function-local static: when several threads make the
// first call at once, exactly one constructs it and the others wait for it.
// After that a call is one load of the guard, so it may run in a signal
// handler (the fault dispatch does). Destroyed at process exit.
template <class T>
class Singleton {
public:
    static T* Instance() {
        static T instance;
        return &instance;
    }
};

} // namespace Common
