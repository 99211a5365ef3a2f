// The buffer is one shared memory file of fixed size mapped twice: writable
// for the copies and the fault repairs, executable for the callers. No page
// is ever writable and executable at once. The file is sparse, so only the
// pages walkers occupy take memory.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader {
namespace {

std::mutex walker_mutex;
// Published once, before the first walker is visible; read without a lock.
std::atomic<u8*> write_base{nullptr};
std::atomic<const u8*> exec_base{nullptr};
// Bytes in use; grows only, and only after the bytes are in place.
std::atomic<u64> used_bytes{0};
thread_local bool faults_fail_compile = false;

// Walkers start on a 16-byte boundary, as compiled functions do.
constexpr u64 kAlign = 16;

bool MapBuffer() {
    const int fd = memfd_create("kw-walkers", MFD_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Render", "Walker buffer: no shared memory file: {}", std::strerror(errno));
        return false;
    }
    void* write = MAP_FAILED;
    void* exec = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(WalkerBufferBytes)) == 0) {
        write = mmap(nullptr, WalkerBufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        exec = mmap(nullptr, WalkerBufferBytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (write == MAP_FAILED || exec == MAP_FAILED) {
        if (write != MAP_FAILED) {
            munmap(write, WalkerBufferBytes);
        }
        if (exec != MAP_FAILED) {
            munmap(exec, WalkerBufferBytes);
        }
        LOG_ERROR("Render", "Walker buffer: no memory for {} bytes of code", WalkerBufferBytes);
        return false;
    }
    write_base.store(static_cast<u8*>(write), std::memory_order_release);
    exec_base.store(static_cast<const u8*>(exec), std::memory_order_release);
    return true;
}

} // namespace

void* RegisterWalkerCode(const void* code, u64 size) {
    if (size == 0) {
        return nullptr;
    }
    std::scoped_lock lock{walker_mutex};
    if (exec_base.load(std::memory_order_relaxed) == nullptr && !MapBuffer()) {
        return nullptr;
    }
    const u64 used = used_bytes.load(std::memory_order_relaxed);
    if (size > WalkerBufferBytes - used) {
        LOG_ERROR("Render", "Walker buffer full: {} bytes of code do not fit", size);
        return nullptr;
    }
    std::memcpy(write_base.load(std::memory_order_relaxed) + used, code, size);
    const u64 end = std::min(WalkerBufferBytes, (used + size + kAlign - 1) / kAlign * kAlign);
    used_bytes.store(end, std::memory_order_release);
    return const_cast<u8*>(exec_base.load(std::memory_order_relaxed) + used);
}

u64 WalkerCodeBytesFrom(const void* address) {
    const u8* const base = exec_base.load(std::memory_order_acquire);
    const u8* const at = static_cast<const u8*>(address);
    const u8* const end = base + used_bytes.load(std::memory_order_acquire);
    return base != nullptr && at >= base && at < end ? static_cast<u64>(end - at) : 0;
}

bool ReplaceWalkerQword(const void* address, u64 expected, u64 replacement) {
    const u8* const base = exec_base.load(std::memory_order_acquire);
    const u64 offset = static_cast<u64>(static_cast<const u8*>(address) - base);
    if (base == nullptr || offset % 8 != 0 || offset + 8 > used_bytes.load(std::memory_order_acquire)) {
        return false;
    }
    auto* const qword = reinterpret_cast<u64*>(write_base.load(std::memory_order_acquire) + offset);
    return __atomic_compare_exchange_n(qword, &expected, replacement, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

ScopedWalkerFaultsFailCompile::ScopedWalkerFaultsFailCompile() noexcept : previous{faults_fail_compile} {
    faults_fail_compile = true;
}

ScopedWalkerFaultsFailCompile::~ScopedWalkerFaultsFailCompile() {
    faults_fail_compile = previous;
}

bool WalkerFaultsFailCompile() noexcept {
    return faults_fail_compile;
}

} // namespace Shader
