// Stand-ins for what the page manager talks to: the rasterizer's fault
// answers (a target that lifts the watcher of a faulting page), and a
// protection call that records instead of protecting.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/address_space.h"
#include "video_core/page_manager.h"

namespace WatchFakes {

struct ProtectCall {
    u64 address;
    u64 size;
    Core::MemoryPermission perm;
    friend bool operator==(const ProtectCall&, const ProtectCall&) = default;
};

// Replaces the host protection of the process-wide address space with a
// recorder for as long as it lives.
class ProtectRecorder {
public:
    ProtectRecorder();
    ~ProtectRecorder();
    std::vector<ProtectCall> Take();
};

// Answers faults the way the rasterizer does for pages it watches: a write
// to a watched page lifts its write watcher; the fault addresses are kept.
class FaultTarget final : public VideoCore::GuestFaultTarget {
public:
    // How a watcher comes off a page: the page manager's range form.
    std::function<void(u64 page)> unwatch;
    std::function<void(u64 page)> unwatch_read;
    bool mapped = true;
    bool handle_writes = true;

    void Watch(u64 address, u64 size);
    void WatchReads(u64 address, u64 size);
    std::vector<u64> Writes();
    std::vector<u64> Reads();

    bool IsMapped(u64, u64 size) override { return mapped && size > 0; }
    bool OnWriteFault(u64 address, bool gpu_thread) override;
    bool ReadMemory(u64 address, u64 size, bool gpu_thread) override;
    bool IsGpuSideThread() override { return false; }
    bool IsGpuSideThreadId(u32) override { return false; }

private:
    std::mutex mutex;
    std::set<u64> watched;
    std::set<u64> read_watched;
    std::vector<u64> writes;
    std::vector<u64> reads;
};

} // namespace WatchFakes
