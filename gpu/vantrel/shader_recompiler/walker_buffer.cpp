// The buffer is a list of chunks, each one shared memory file mapped twice:
// writable for the copies, executable for the callers. No page is ever
// writable and executable at once, and growing adds a chunk (doubling, at
// least 4096 bytes) instead of moving the old one, whose walkers stay in use.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader {
namespace {

struct Chunk {
    u8* write = nullptr;
    const u8* exec = nullptr;
    u64 size = 0;
    u64 used = 0;
};

std::mutex walker_mutex;
std::vector<Chunk> chunks;

// Walkers start on a 16-byte boundary, as compiled functions do.
constexpr u64 kAlign = 16;

bool AddChunk(u64 at_least) {
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    u64 size = chunks.empty() ? 4096 : chunks.back().size * 2;
    size = std::max(size, at_least);
    size = (size + page - 1) / page * page;
    const int fd = memfd_create("kw-walkers", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    void* write = MAP_FAILED;
    void* exec = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
        write = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        exec = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (write == MAP_FAILED || exec == MAP_FAILED) {
        if (write != MAP_FAILED) {
            munmap(write, size);
        }
        if (exec != MAP_FAILED) {
            munmap(exec, size);
        }
        LOG_ERROR("Render", "Walker buffer: no memory for {} bytes of code", size);
        return false;
    }
    chunks.push_back({static_cast<u8*>(write), static_cast<const u8*>(exec), size, 0});
    return true;
}

} // namespace

void* RegisterWalkerCode(const void* code, u64 size) {
    if (size == 0) {
        return nullptr;
    }
    std::scoped_lock lock{walker_mutex};
    if (chunks.empty() || chunks.back().size - chunks.back().used < size) {
        if (!AddChunk(size)) {
            return nullptr;
        }
    }
    Chunk& chunk = chunks.back();
    std::memcpy(chunk.write + chunk.used, code, size);
    const u8* entry = chunk.exec + chunk.used;
    chunk.used = std::min(chunk.size, (chunk.used + size + kAlign - 1) / kAlign * kAlign);
    return const_cast<u8*>(entry);
}

} // namespace Shader
