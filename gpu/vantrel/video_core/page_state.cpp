/*
 * Steps a page's 8-bit watcher counts, checking before each step so that neither wraps from 255 to
 * 0 or back.
 */
#include "video_core/page_state.h"

#include "common/assert.h"

namespace VideoCore {

template <bool track, bool is_read>
bool PageState::AddDelta() {
    u8& count = is_read ? read_watchers : write_watchers;
    if constexpr (track) {
        ASSERT_MSG(count != 0xFF, "Too many watchers");
        return ++count == 1;
    } else {
        ASSERT_MSG(count != 0, "Not enough watchers");
        return --count == 0;
    }
}

// The body is visible only here, so callers in other files link against these instantiations.
template bool PageState::AddDelta<true, false>();
template bool PageState::AddDelta<false, false>();
template bool PageState::AddDelta<true, true>();
template bool PageState::AddDelta<false, true>();

} // namespace VideoCore
