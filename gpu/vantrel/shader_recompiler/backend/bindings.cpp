#include "shader_recompiler/backend/bindings.h"

#include <bit>

#include "shader_recompiler/info.h"

namespace Shader::Backend {

void PushUd(const Info& info, Bindings& bindings, PushData& push) {
    // The snapshot's user data stands in for the Info's while a recorded
    // draw is replayed on another thread.
    const u32* user_data = info.user_data.data();
    std::size_t count = info.user_data.size();
    for (u32 i = 0; i < Info::num_ud_snapshots && i < NumUdSnapshots; ++i) {
        if (Info::ud_snapshots[i].info == &info) {
            user_data = Info::ud_snapshots[i].user_data;
            count = Info::ud_snapshots[i].user_data_count;
            break;
        }
    }
    for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        ASSERT(reg < PushData::NumUserDataSlots);
        // Slots past the block's are read from the flat buffer; they count.
        if (bindings.user_data < PushData::NumUserDataSlots) {
            push.ud_regs[bindings.user_data] = reg < count ? user_data[reg] : 0;
        }
        ++bindings.user_data;
    }
}

} // namespace Shader::Backend
