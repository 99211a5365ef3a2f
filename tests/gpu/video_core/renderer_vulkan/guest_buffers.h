// Guest memory and buffer descriptors for the rasterizer's probes: pages
// below 2^40 that the fake runtime knows as mapped, and guest-buffer
// resources with an inline V#.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/types.h"
#include "fake_runtime.h"
#include "shader_recompiler/info.h"

namespace kwtest {

// Guest pages below 2^40 (the V# base has 40 bits), known as mapped; the
// process ends with status 3 when none are free.
inline u8* GuestPages(u64 pages) {
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    u8* bytes = static_cast<u8*>(FakeRuntime::MapLowPages(pages * page));
    if (!bytes) {
        std::exit(3);
    }
    const u64 start = reinterpret_cast<u64>(bytes);
    FakeRuntime::regions.push_back({start, start + pages * page, true});
    std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
              [](const FakeRuntime::Region& a, const FakeRuntime::Region& b) { return a.start < b.start; });
    return bytes;
}

inline Shader::BufferResource GuestBuffer(u64 address, u32 records, u32 stride = 0, bool written = false) {
    Shader::BufferResource b{};
    b.inline_sharp[0] = static_cast<u32>(address);
    b.inline_sharp[1] = static_cast<u32>(address >> 32) | (stride << 16);
    b.inline_sharp[2] = records;
    b.inline_sharp[3] = 4u << 12;
    b.is_written = written;
    return b;
}

} // namespace kwtest
