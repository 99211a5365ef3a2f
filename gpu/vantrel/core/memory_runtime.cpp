// In the shared library, GPU writes into guest memory go through the
// runtime's backing view, so a page the guest protected does not fault, and
// protection changes for write tracking go through the runtime, which keeps
// them within the guest's own protection.
#include "common/singleton.h"
#include "core/address_space.h"
#include "core/memory.h"
#include "runtime_interface.h"

namespace {

[[maybe_unused]] const bool routed = [] {
    Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(
        [](u64 address, const void* source, u64 length) { return runtime_memory_write_backing(address, source, length); });
    Common::Singleton<Core::AddressSpace>::Instance()->SetProtect(
        [](u64 address, u64 size, s32 read, s32 write) { runtime_memory_gpu_protect(address, size, read, write); });
    return true;
}();

} // namespace
