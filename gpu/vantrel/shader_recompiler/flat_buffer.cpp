// The flattened user-data buffer: the user data at its head, then the dwords
// the resource-table walker gathers from the guest's tables.
#include <algorithm>

#include <setjmp.h>

#include "common/assert.h"
#include "core/guarded_access.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader {

namespace {

// The head of the buffer stands in for the user data, so that the walker
// reads root pointers of registers the caller did not supply as zero rather
// than past the caller's span.
void FillHead(Info& info) {
    info.flattened_ud_buf.resize(std::max<u32>(info.srt_info.flattened_bufsize_dw, 16));
    ASSERT(info.user_data.size() <= 16);
    std::fill_n(info.flattened_ud_buf.begin(), 16, 0u);
    std::ranges::copy(info.user_data, info.flattened_ud_buf.begin());
}

} // namespace

void Info::RefreshFlatBuf() {
    FillHead(*this);
    if (srt_info.walker_func != nullptr) {
        srt_info.walker_func(flattened_ud_buf.data(), flattened_ud_buf.data());
    }
}

bool Info::RefreshFlatBufGuarded() {
    FillHead(*this);
    const ScopedWalkerFaultsFailCompile strict;
    return srt_info.walker_func == nullptr ||
           Core::RunGuarded([&] { srt_info.walker_func(flattened_ud_buf.data(), flattened_ud_buf.data()); });
}

} // namespace Shader
