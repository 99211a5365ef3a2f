// The graphics driver (Gnm): the owners of the command processor and the
// presenter, the registration that makes them and enters the driver's entry
// points into the symbol table, and the submission entry points.
#pragma once

#include <memory>

#include "common/types.h"
#include "core/libraries/gnmdriver/gnm_driver.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core::Loader {
class SymbolsResolver;
}
namespace Frontend {
class WindowSDL;
}
namespace Vulkan {
class Presenter;
}

namespace Libraries::GnmDriver {

// The presenter's owner carries the deleter of the code that made it, so
// that the owner needs no definition of the presenter.
using PresenterOwner = std::unique_ptr<Vulkan::Presenter, void (*)(Vulkan::Presenter*)>;

// Set by the registration; they live to the end of the process.
extern std::unique_ptr<AmdGpu::Liverpool> liverpool;
extern PresenterOwner presenter;

// What the registration takes from the rest of the library.
struct HostServices {
    Frontend::WindowSDL* window = nullptr; // null: no presenter is made
    PresenterOwner (*make_presenter)(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool) = nullptr;
    s32 (*get_compiled_sdk_version)(s32* out) = nullptr; // 0 and the version, or an error
    s32 (*is_neo_mode)() = nullptr;
    VideoOutCalls video_out{};
};

// Registration with the library's own window, kernel and video output; once,
// after the window exists and before the game's imports are bound.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
// The registration's steps with the given services: makes the command
// processor (and, with a window, the presenter), reads the SDK version,
// reserves the copy buffers when KW_COPY_GPU_BUFFERS is on, installs the
// GpuIdle handler and enters the 254 entry points. A later call replaces the
// command processor, the presenter and the driver's state.
void RegisterLibWith(Core::Loader::SymbolsResolver* sym, const HostServices& host);

// Submission entry points; the workload handle of the ForWorkload forms is
// not used.
s32 sceGnmSubmitCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                               void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, void* const* dcb_gpu_addrs,
                                          const u32* dcb_sizes_in_bytes, void* const* ccb_gpu_addrs,
                                          const u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                      void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count, void* const* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes, void* const* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf,
                                                 u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();

} // namespace Libraries::GnmDriver
