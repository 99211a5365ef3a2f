#include "gpu_library.h"

#include <atomic>

namespace {
// Read from the signal handler: a lock-free flag.
std::atomic<bool> gpu_enabled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
} // namespace

void runtime_set_gpu_enabled(bool enabled) { gpu_enabled.store(enabled, std::memory_order_relaxed); }
bool runtime_gpu_enabled() { return gpu_enabled.load(std::memory_order_relaxed); }
