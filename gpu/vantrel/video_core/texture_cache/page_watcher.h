// The texture cache's page watching through the page manager.
#pragma once

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

class PageManager;

class PageManagerWatcher final : public PageWatcher {
public:
    explicit PageManagerWatcher(const PageManager& manager_) : manager{manager_} {}

    void AddWriteWatch(u64 address, u64 size) override;
    void RemoveWriteWatch(u64 address, u64 size) override;
    void AddReadWatch(u64 address, u64 size) override;
    void RemoveReadWatch(u64 address, u64 size) override;

private:
    const PageManager& manager;
};

} // namespace VideoCore
