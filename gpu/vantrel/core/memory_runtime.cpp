// In the shared library, GPU writes into guest memory go through the
// runtime's backing view, so a page the guest protected does not fault.
#include "common/singleton.h"
#include "core/memory.h"
#include "runtime_interface.h"

namespace {

[[maybe_unused]] const bool routed = [] {
    Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(
        [](u64 address, const void* source, u64 length) { return runtime_memory_write_backing(address, source, length); });
    return true;
}();

} // namespace
