/*
 * Records page protection calls and answers page faults for tests without touching real memory
 * protection. Calls pass through a plain function into one list shared by the process, which Take
 * empties. The fault side keeps sets of watched 4 KiB pages; a fault logs its address, removes its
 * page from the set and reports that through a callback.
 */
#include "watch_fakes.h"

#include "common/singleton.h"

namespace WatchFakes {

namespace {

std::mutex calls_mutex;
std::vector<ProtectCall> calls;

void Record(u64 address, u64 size, s32 read, s32 write) {
    std::scoped_lock lock(calls_mutex);
    calls.push_back({address, size, static_cast<Core::MemoryPermission>((read ? 1u : 0u) | (write ? 2u : 0u))});
}

} // namespace

ProtectRecorder::ProtectRecorder() {
    // Drops calls left by an earlier recorder before recording starts.
    Take();
    Common::Singleton<Core::AddressSpace>::Instance()->SetProtect(Record);
}

ProtectRecorder::~ProtectRecorder() { Common::Singleton<Core::AddressSpace>::Instance()->SetProtect(nullptr); }

std::vector<ProtectCall> ProtectRecorder::Take() {
    std::scoped_lock lock(calls_mutex);
    return std::exchange(calls, {});
}

void FaultTarget::Watch(u64 address, u64 size) {
    std::scoped_lock lock(mutex);
    // Starts at the page holding address: 0x1FFF with size 2 covers pages 0x1000 and 0x2000.
    for (u64 page = address & ~u64{0xFFF}; page < address + size; page += 0x1000) {
        watched.insert(page);
    }
}

void FaultTarget::WatchReads(u64 address, u64 size) {
    std::scoped_lock lock(mutex);
    for (u64 page = address & ~u64{0xFFF}; page < address + size; page += 0x1000) {
        read_watched.insert(page);
    }
}

std::vector<u64> FaultTarget::Writes() {
    std::scoped_lock lock(mutex);
    return writes;
}

std::vector<u64> FaultTarget::Reads() {
    std::scoped_lock lock(mutex);
    return reads;
}

bool FaultTarget::OnWriteFault(u64 address, bool) {
    std::scoped_lock lock(mutex);
    writes.push_back(address);
    const u64 page = address & ~u64{0xFFF};
    if (!handle_writes) {
        return false;
    }
    // A second thread's fault on a page already lifted just retries.
    if (watched.erase(page) != 0) {
        // Runs with the mutex held, so unwatch must be set and must not call back into this
        // object.
        unwatch(page);
    }
    return true;
}

bool FaultTarget::ReadMemory(u64 address, u64, bool) {
    std::scoped_lock lock(mutex);
    reads.push_back(address);
    const u64 page = address & ~u64{0xFFF};
    // Unlike a write, a read of an unwatched page is reported as not handled.
    if (read_watched.erase(page) == 0) {
        return false;
    }
    unwatch_read(page);
    return true;
}

} // namespace WatchFakes
