// One process-wide instance per type, created on the first Instance call.
#pragma once

#include <memory>

namespace Common {

// Not synchronised: the first call must happen on one thread (start-up)
// before other threads use the instance.
template <class T>
class Singleton {
public:
    static T* Instance() {
        if (!instance) {
            instance = std::make_unique<T>();
        }
        return instance.get();
    }

private:
    static inline std::unique_ptr<T> instance;
};

} // namespace Common
