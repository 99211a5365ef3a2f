// PlayGo as for a game whose chunks are all installed: the chunk count comes
// from the package's chunk file when it has one, else 1.
#include <cstdio>
#include <cstring>

#include "guest_files.h"
#include "services.h"

namespace {

constexpr char kChunkFile[] = "/app0/sce_sys/playgo-chunk.dat";
constexpr u8 kLocusInstalled = 3;
constexpr s32 kInstallSpeedFull = 2;

// Written only at initialise, open, close and terminate, before and after
// the game's threads ask.
u32 playgo_chunks = 1;
u32 playgo_handle = 0;

bool open_handle(u32 handle) { return playgo_handle != 0 && handle == playgo_handle; }

// The shared checks of the calls over a list of chunk ids, in order; with
// loci, each id that passes gets its locus (those before a bad id stay written).
s32 check_ids(u32 handle, const u16* ids, u32 count, const void* out, u8* loci) {
    if (!open_handle(handle)) {
        return kPlayGoBadHandle;
    }
    if (!ids || !out) {
        return kPlayGoBadPointer;
    }
    if (count == 0) {
        return kPlayGoBadSize;
    }
    for (u32 i = 0; i < count; ++i) {
        if (ids[i] >= playgo_chunks) {
            return kPlayGoBadChunk;
        }
        if (loci) {
            loci[i] = kLocusInstalled;
        }
    }
    return 0;
}

} // namespace

s32 playgo_initialize() {
    playgo_chunks = 1;
    const int fd = runtime_file_open(kChunkFile, 0, 0);
    if (fd >= 0) {
        u8 header[12];
        if (runtime_file_read(fd, header, sizeof header) == static_cast<s64>(sizeof header)) {
            const u32 chunks = static_cast<u32>(header[10] | header[11] << 8);
            playgo_chunks = chunks > 0 ? chunks : 1;
        }
        runtime_file_close(fd);
    }
    std::printf("Runtime: PlayGo initialized; %d chunks, all installed locally\n", static_cast<int>(playgo_chunks));
    return 0;
}

s32 playgo_open(u32* handle) {
    if (!handle) {
        return kPlayGoBadPointer;
    }
    playgo_handle = 1;
    *handle = playgo_handle;
    return 0;
}

s32 playgo_chunk_ids(u32 handle, u16* list, u32 capacity, u32* count) {
    if (!open_handle(handle)) {
        return kPlayGoBadHandle;
    }
    if (!count) {
        return kPlayGoBadPointer;
    }
    if (!list) {
        *count = playgo_chunks;
        return 0;
    }
    if (capacity == 0) {
        return kPlayGoBadSize;
    }
    const u32 n = capacity < playgo_chunks ? capacity : playgo_chunks;
    for (u32 i = 0; i < n; ++i) {
        list[i] = static_cast<u16>(i);
    }
    *count = n;
    return 0;
}

s32 playgo_locus(u32 handle, const u16* ids, u32 count, u8* loci) {
    return check_ids(handle, ids, count, loci, loci);
}

s32 playgo_progress(u32 handle, const u16* ids, u32 count, u64* progress) {
    if (const s32 code = check_ids(handle, ids, count, progress, nullptr)) {
        return code;
    }
    progress[0] = 1; // done
    progress[1] = 1; // of total
    return 0;
}

s32 playgo_get_install_speed(u32 handle, s32* speed) {
    if (!open_handle(handle)) {
        return kPlayGoBadHandle;
    }
    if (!speed) {
        return kPlayGoBadPointer;
    }
    *speed = kInstallSpeedFull;
    return 0;
}

s32 playgo_accept(u32 handle) { return open_handle(handle) ? 0 : kPlayGoBadHandle; }

s32 playgo_todo_list(u32 handle, const void* list, u32 count) {
    if (!open_handle(handle)) {
        return kPlayGoBadHandle;
    }
    if (!list) {
        return kPlayGoBadPointer;
    }
    return count == 0 ? kPlayGoBadSize : 0;
}

s32 playgo_close(u32 handle) {
    if (!open_handle(handle)) {
        return kPlayGoBadHandle;
    }
    playgo_handle = 0;
    return 0;
}

s32 playgo_terminate() {
    playgo_handle = 0;
    return 0;
}
