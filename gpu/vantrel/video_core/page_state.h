// The watcher counts of one 4 KiB guest page, from which its host protection
// follows: read watchers make it inaccessible, write watchers alone make it
// read-only, no watcher leaves it read-write.
#pragma once

#include "common/types.h"
#include "core/address_space.h"

namespace VideoCore {

struct PageState {
    u8 write_watchers;
    u8 read_watchers;

    Core::MemoryPermission Perm() const {
        if (read_watchers != 0) {
            return Core::MemoryPermission::None;
        }
        return write_watchers != 0 ? Core::MemoryPermission::Read : Core::MemoryPermission::ReadWrite;
    }

    // Adds (track) or removes one watcher of the kind; true when the count
    // crossed between 0 and 1, that is when the page's protection may change.
    // Removing from 0 and adding a 256th are fatal: either would leave the
    // page's protection wrong (a missed CPU write or read).
    template <bool track, bool is_read>
    bool AddDelta();
};
static_assert(sizeof(PageState) == 2);

} // namespace VideoCore
