// The console mode as the packet writers ask it on every call: one byte
// that InstallDriver keeps, read in place.
#pragma once

#include <atomic>

#include "common/types.h"
#include "core/libraries/gnmdriver/gnm_driver.h"

namespace Libraries::GnmDriver {

namespace Detail {
enum class WriterMode : u8 { NoDriver, Base, Neo };
[[gnu::visibility("hidden")]] extern std::atomic<WriterMode> writer_mode;
} // namespace Detail

// The installed driver's Neo mode; fatal when there is none, as CurrentDriver().
inline bool NeoMode() {
    if (Detail::writer_mode.load(std::memory_order_acquire) == Detail::WriterMode::Base) [[likely]] {
        return false;
    }
    return CurrentDriver().Neo();
}

} // namespace Libraries::GnmDriver
