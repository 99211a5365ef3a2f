// The signal back end: host page protection, and the fault handler that both
// back ends register (under userfaultfd, inaccessible pages still fault
// through signals).
#include "common/assert.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "core/signals.h"
#include "kw_stats.h"
#include "video_core/page_manager_impl.h"

namespace VideoCore {

void PageManager::Impl::RegisterSignalHandler() {
    // Priority 0 is shared by both back ends, so faults on inaccessible pages reach the same
    // handler under userfaultfd too.
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(GuestFaultSignalHandler, 0);
}

bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address) {
    // The handler is static and has no object to ask, so the target comes from the process-wide
    // pointer. Null means that no page manager is active, and the fault is declined.
    GuestFaultTarget* target = rasterizer.load(std::memory_order_acquire);
    if (target == nullptr) {
        return false;
    }
    const bool is_gpu_side = target->IsGpuSideThread();
    if (is_gpu_side) {
        KwStats::Add(KwStats::gpu_signal_faults, 1);
    }
    if (Common::IsExecuteError(context)) {
        return false;
    }
    const u64 address = reinterpret_cast<u64>(fault_address);
    // The kind of access picks the branch, not the page's protection: a write to a page made
    // inaccessible by read watchers goes to OnWriteFault as well.
    if (Common::IsWriteError(context)) {
        KwStats::Timer timer(KwStats::t_write_faults);
        return target->OnWriteFault(address, is_gpu_side);
    }
    KwStats::Add(KwStats::read_faults, 1);
    KwStats::Timer timer(KwStats::t_read_faults);
    // The fault gives an address but no access width, so 8 bytes are asked for. At 0x1FFC that is
    // 0x1FFC to 0x2003, which touches two pages.
    return target->ReadMemory(address, 8, is_gpu_side);
}

SignalImpl::SignalImpl(GuestFaultTarget* rasterizer_) : Impl(rasterizer_) { RegisterSignalHandler(); }

SignalImpl::~SignalImpl() = default;

void SignalImpl::Protect(u64 address, u64 size, Core::MemoryPermission perms) {
    // PageState::Perm yields None, Read or ReadWrite, so write-only can only come from a caller's
    // mistake.
    ASSERT_MSG(perms != Core::MemoryPermission::Write,
               "Attempted to protect region as write-only which is not a valid permission");
    Common::Singleton<Core::AddressSpace>::Instance()->Protect(address, size, perms);
}

} // namespace VideoCore
