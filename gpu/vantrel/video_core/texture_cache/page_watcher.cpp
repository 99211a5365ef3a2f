/*
 * Forwards watch requests to the page manager's UpdatePageWatchers. The first template argument is
 * true to add a watch and false to remove one; the second is true for read watches.
 */
#include "video_core/texture_cache/page_watcher.h"

#include "video_core/page_manager.h"

namespace VideoCore {

void PageManagerWatcher::AddWriteWatch(u64 address, u64 size) {
    manager.UpdatePageWatchers<true, false>(address, size);
}

void PageManagerWatcher::RemoveWriteWatch(u64 address, u64 size) {
    manager.UpdatePageWatchers<false, false>(address, size);
}

void PageManagerWatcher::AddReadWatch(u64 address, u64 size) {
    manager.UpdatePageWatchers<true, true>(address, size);
}

void PageManagerWatcher::RemoveReadWatch(u64 address, u64 size) {
    manager.UpdatePageWatchers<false, true>(address, size);
}

} // namespace VideoCore
