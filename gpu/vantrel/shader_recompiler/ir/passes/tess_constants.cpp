// Reading the tessellation constants through the descriptor location the
// preprocessing recorded: directly in the user data, or in a guest table the
// user data points to.
#include <algorithm>
#include <array>
#include <span>

#include "core/guarded_access.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/tessellation.h"

namespace Shader {

namespace {

// Follows the recorded descriptor location to the tessellation constants and copies them out of
// guest memory. ReadTessConstantBuffer picks the user data words, takes the buffer address from
// them directly or through one guest table, masks it and reads the whole struct. Both guest reads
// are guarded, and a failure at any step returns false with `out` unchanged.
constexpr u64 TableAddressMask = (u64{1} << 48) - 1;
constexpr u64 BufferAddressMask = (u64{1} << 40) - 1;

std::span<const u32> CurrentUserData(const Info& info) {
    const u32 count = std::min(Info::num_ud_snapshots, NumUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        const UserDataSnapshot& snapshot = Info::ud_snapshots[i];
        // Matched by the address of the Info, so a snapshot of another shader is passed over;
        // without a match the words in the Info itself serve.
        if (snapshot.info == &info) {
            return {snapshot.user_data, snapshot.user_data_count};
        }
    }
    return info.user_data;
}

u64 Pair(std::span<const u32> words, std::size_t at) {
    return u64{words[at]} | (u64{words[at + 1]} << 32);
}

} // namespace

bool IsPassthroughHull(const TessControlRuntimeInfo& hs_info) noexcept {
    return hs_info.tess_constant3 == 0 && hs_info.hs_output_cp_stride == hs_info.ls_stride &&
           hs_info.num_output_cp == 1;
}

bool ReadTessConstantBuffer(const Info& info, TessellationDataConstantBuffer& out) {
    // Read as signed because a negative offset means that no location was recorded.
    const s32 dword_offset = static_cast<s32>(info.tess_consts_dw);
    if (dword_offset < 0) {
        return false;
    }
    const std::span<const u32> ud = CurrentUserData(info);
    const u64 offset = static_cast<u64>(dword_offset);
    u64 base = 0;
    if (info.tess_consts_ptr_base == TessConstsInUserData) {
        // Only the descriptor's first two dwords are needed: the base address.
        if (offset + 2 > ud.size()) {
            return false;
        }
        base = Pair(ud, offset);
    } else {
        if (u64{info.tess_consts_ptr_base} + 2 > ud.size()) {
            return false;
        }
        const u64 table = Pair(ud, info.tess_consts_ptr_base) & TableAddressMask;
        std::array<u32, 2> sharp{};
        // The offset counts dwords: offset 4 reads the 8 bytes at table + 16.
        if (!Core::GuardedRead(sharp.data(), reinterpret_cast<const void*>(table + 4 * offset), sizeof(sharp))) {
            return false;
        }
        base = Pair(sharp, 0);
    }
    // Bits 40 and up are not part of the address: the dwords 0x00001000 and 0x00100012 give
    // 0x1200001000.
    base &= BufferAddressMask;
    TessellationDataConstantBuffer words{};
    if (!Core::GuardedRead(&words, reinterpret_cast<const void*>(base), sizeof(words))) {
        return false;
    }
    out = words;
    return true;
}

} // namespace Shader
