// The guest-memory pool: one shared-memory file holding direct memory and,
// in its last GiB, flexible memory; its backing view; and the reserved guest
// address window that every guest mapping is carved from.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest_memory.h"
#include "guest_memory_state.h"
#include "stop.h"

namespace guest_memory {

namespace {

// Doubles as the smallest size that KW_DMEM_MB may ask for, so the variable can raise the direct
// size but not lower it.
constexpr u64 kDefaultDirectMiB = 5056;
constexpr u64 kMaxDirectMiB = 16384;
constexpr u64 kMiB = 1ull << 20;

// Shared by the first reservation and window_release, so a released range goes back to the same
// state as one that was never mapped. MAP_NORESERVE keeps the large window out of swap accounting.
constexpr int kPlaceholderFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

u64 read_direct_size() {
    u64 mib = kDefaultDirectMiB;
    if (const char* text = std::getenv("KW_DMEM_MB"); text && *text) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 10);
        // strtoull accepts a minus sign and returns the negated value as unsigned, hence the
        // separate sign test. errno catches overflow, and *end catches trailing text such as
        // "8192M". A rejected value silently leaves the default; "8192" yields 8192 * 2^20 =
        // 8,589,934,592 bytes.
        if (errno == 0 && *end == '\0' && text[0] != '-' && value >= kDefaultDirectMiB && value <= kMaxDirectMiB) {
            mib = value;
        }
    }
    return mib * kMiB;
}

[[noreturn]] void pool_failed(u64 file_bytes, int error) {
    std::fprintf(stderr, "Runtime: cannot create %lu MiB of guest memory (error %d); is /dev/shm or RAM large enough?\n",
                 static_cast<unsigned long>(file_bytes / kMiB), error);
    runtime_stop(exit_status::stop);
}

} // namespace

// Read once and then fixed for the life of the process. Flexible memory starts at this file
// offset, so a changing value would misplace every flexible backing offset already stored in the
// table.
u64 pool_size_bytes() {
    static const u64 size = read_direct_size();
    return size;
}

void pool() {
    state& t = tables();
    // backing_base is set last, after every step has succeeded, and so doubles as the mark that
    // the pool exists. Repeated calls return here.
    if (t.backing_base) {
        return;
    }
    const u64 file_bytes = pool_size_bytes() + kFlexibleFileBytes;
    if (const char* forced = std::getenv("KW_FAIL_GUEST_MEMORY")) {
        // An empty value or "1" reports ENOMEM; other text is parsed as the error number to
        // report, so "28" prints error 28.
        const bool plain = forced[0] == '\0' || std::strcmp(forced, "1") == 0;
        pool_failed(file_bytes, plain ? ENOMEM : static_cast<int>(std::strtol(forced, nullptr, 10)));
    }
    const int fd = memfd_create("kilnward-guest-memory", MFD_CLOEXEC);
    if (fd < 0) {
        pool_failed(file_bytes, errno);
    }
    // A new memfd has length zero. Growing it only sets the length, and pages are allocated as
    // they are touched; with the default size that is 5056 + 1024 = 6080 MiB.
    if (ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(fd);
        pool_failed(file_bytes, error);
    }
    // MAP_SHARED makes this view and the guest mappings of the same file offset reach the same
    // pages, so a write through one is seen through the other.
    void* view = mmap(nullptr, file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (view == MAP_FAILED) {
        std::fprintf(stderr, "Runtime: cannot map %lu MiB of guest memory (error %d)\n",
                     static_cast<unsigned long>(file_bytes / kMiB), errno);
        runtime_stop(exit_status::stop);
    }
    t.pool_fd = fd;
    t.backing_base = static_cast<u8*>(view);
}

void punch_hole(u64 offset, u64 length) {
    const state& t = tables();
    if (t.pool_fd >= 0 && length != 0) {
        // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The file length stays as it
        // was, so offsets and mappings behind the hole remain valid.
        fallocate(t.pool_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length));
    }
}

// First fit over the bitmap, where a set bit is a page in use. The result counts pages from the
// start of the flexible part, so callers add pool_size_bytes() to get a file offset.
s64 flex_take(u64 pages) {
    state& t = tables();
    if (pages == 0 || pages > kFlexiblePages) {
        return -1;
    }
    const auto used = [&t](u64 page) { return (t.flex_bitmap[page / 64] >> (page % 64)) & 1; };
    u64 run = 0;
    for (u64 page = 0; page < kFlexiblePages; ++page) {
        // Whole words in use are skipped at once.
        if (page % 64 == 0 && t.flex_bitmap[page / 64] == ~0ull) {
            run = 0;
            // The loop's own increment adds the 64th page, landing on the next word.
            page += 63;
            continue;
        }
        run = used(page) ? 0 : run + 1;
        if (run == pages) {
            // With pages = 3 and pages 5, 6 and 7 clear, the run reaches 3 at page 7 and first is
            // 7 + 1 - 3 = 5.
            const u64 first = page + 1 - pages;
            for (u64 p = first; p <= page; ++p) {
                t.flex_bitmap[p / 64] |= 1ull << (p % 64);
            }
            return static_cast<s64>(first);
        }
    }
    return -1;
}

void flex_free(u64 offset, u64 length) {
    state& t = tables();
    const u64 base = pool_size_bytes();
    // The offset is a file offset. One below the direct size belongs to direct memory, which this
    // bitmap does not describe.
    if (offset < base || length == 0) {
        return;
    }
    const u64 first = (offset - base) / kPage;
    const u64 pages = length / kPage;
    for (u64 p = first; p < first + pages && p < kFlexiblePages; ++p) {
        t.flex_bitmap[p / 64] &= ~(1ull << (p % 64));
    }
    punch_hole(offset, length);
}

int host_protection(u32 guest_protection) {
    int prot = PROT_NONE;
    // The order matters: 0x33 has bits of both masks and must come out writable. Either bit of
    // 0x22 grants read as well as write, and 0x04 adds execute on top, so 0x07 becomes read, write
    // and execute.
    if (guest_protection & 0x22) {
        prot = PROT_READ | PROT_WRITE;
    } else if (guest_protection & 0x11) {
        prot = PROT_READ;
    }
    if (guest_protection & 0x04) {
        prot |= PROT_READ | PROT_EXEC;
    }
    return prot;
}

bool window_release(u64 address, u64 length) {
    void* want = reinterpret_cast<void*>(address);
    // MAP_FIXED replaces the old mapping in one step. Unmapping first would leave a hole in the
    // window that another host mmap could take.
    return mmap(want, length, PROT_NONE, kPlaceholderFlags | MAP_FIXED, -1, 0) == want;
}

} // namespace guest_memory

void guest_window_reserve() {
    using namespace guest_memory;
    static std::once_flag once;
    std::call_once(once, [] {
        void* want = reinterpret_cast<void*>(kWindowStart);
        // MAP_FIXED_NOREPLACE fails with EEXIST instead of overwriting a host mapping. Kernels
        // that do not know the flag treat the address as a hint and may return another one, which
        // is why a successful but different result is unmapped and reported as EEXIST.
        void* got = mmap(want, kWindowEnd - kWindowStart, PROT_NONE, kPlaceholderFlags | MAP_FIXED_NOREPLACE, -1, 0);
        if (got != want) {
            const int error = got == MAP_FAILED ? errno : EEXIST;
            if (got != MAP_FAILED) {
                munmap(got, kWindowEnd - kWindowStart);
            }
            std::fprintf(stderr, "Runtime: cannot reserve the guest address window (error %d)\n", error);
            runtime_stop(exit_status::stop);
        }
    });
}
