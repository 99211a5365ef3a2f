/*
 * Turns raw shader-cache bytes back into a persistent head, copying them first and checking them
 * afterwards, and chooses for a given Info between a snapshot of the calling thread and the Info's
 * own flattened buffer.
 */
#include <algorithm>
#include <cstring>

#include "shader_recompiler/info.h"

namespace Shader {

thread_local std::array<UserDataSnapshot, NumUdSnapshots> Info::ud_snapshots{};
thread_local u32 Info::num_ud_snapshots = 0;

std::optional<InfoPersistent> InfoPersistent::FromBytes(std::span<const std::byte> bytes) {
    if (bytes.size() != sizeof(InfoPersistent)) {
        return std::nullopt;
    }
    InfoPersistent head;
    std::memcpy(&head, bytes.data(), sizeof(InfoPersistent));
    if (!head.IsValid()) {
        return std::nullopt;
    }
    return head;
}

bool InfoPersistent::IsValid() const noexcept {
    return buffers.IsValid() && images.IsValid() && samplers.IsValid() && fmasks.IsValid() &&
           static_cast<u32>(stage) < NumHwStages && static_cast<u32>(l_stage) < NumSwStages;
}

Info::Info(HwStage stage_, SwStage l_stage_, u64 pgm_hash_, u64 pgm_base_, std::span<const u32> user_data_)
    : user_data{user_data_}, pgm_base{pgm_base_} {
    // The head is a base class, so its members cannot go in this constructor's initialiser list.
    stage = stage_;
    l_stage = l_stage_;
    pgm_hash = pgm_hash_;
}

Info::SharpSource Info::GetSharpSource() const noexcept {
    const u32 count = std::min(num_ud_snapshots, NumUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        const UserDataSnapshot& snapshot = ud_snapshots[i];
        // Matched by address: the snapshot must name this very object, and an equal copy of it
        // does not count.
        if (snapshot.info == this) {
            return {{snapshot.flattened, snapshot.flattened_count}, snapshot.code_base};
        }
    }
    return {flattened_ud_buf, pgm_base};
}

} // namespace Shader
