/*
 * Hands the hook table between threads through one atomic pointer; release and acquire make its
 * contents visible.
 */
#include "window/input_hooks.h"

#include <atomic>

namespace Frontend {

namespace {

std::atomic<const InputHooks*> installed{nullptr};

} // namespace

void SetInputHooks(const InputHooks* hooks) { installed.store(hooks, std::memory_order_release); }

const InputHooks* CurrentInputHooks() { return installed.load(std::memory_order_acquire); }

} // namespace Frontend
