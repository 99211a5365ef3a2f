/*
 * Builds and owns the chain that carries a game's submissions to the GPU: the Liverpool, the
 * processor that wraps it, and the driver that refers to the processor. Registration makes a fresh
 * chain, installs its driver, hooks the GpuIdle interrupt and only then publishes the entry
 * points, so that a bound call finds an installed driver. The submission entry points keep no
 * state of their own: each looks up the installed driver and returns its result unchanged.
 */
#include "core/libraries/gnmdriver/gnmdriver.h"

#include <utility>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/entry_points.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform/irq_controller.h"
#include "emulator_settings.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

// Dwords reserved in each graphics copy buffer (2 MiB), so that the copies of
// the first frames never grow them under tasks in flight.
constexpr std::size_t kCopyBufferReserve = 524'288;

// Defined before the command processor, so destroyed after its thread has
// stopped calling the GpuIdle handler.
std::unique_ptr<LiverpoolProcessor> processor;
std::unique_ptr<Driver> driver;

// The driver is looked up at each interrupt, not captured, so the handler stays valid after a
// later registration replaces the driver. It needs one installed, since the lookup is fatal
// otherwise.
void OnGpuIdle(Platform::InterruptId) {
    CurrentDriver().OnGpuIdle();
}

} // namespace

std::unique_ptr<AmdGpu::Liverpool> liverpool;
// Defined after the command processor, so destroyed before it at exit. The deleter is a function
// pointer, so even an empty owner must be given one; it is not called for null.
PresenterOwner presenter{nullptr, [](Vulkan::Presenter*) {}};

void RegisterLibWith(Core::Loader::SymbolsResolver* sym, const HostServices& host) {
    LOG_INFO(kLogClass, "Initializing presenter");
    // Each exchange parks the old object in a local: the old driver stays installed until
    // InstallDriver below, and what it refers to must live that long.
    std::unique_ptr<AmdGpu::Liverpool> old_liverpool = std::exchange(liverpool, std::make_unique<AmdGpu::Liverpool>());
    PresenterOwner old_presenter = std::exchange(
        presenter, host.window && host.make_presenter ? host.make_presenter(*host.window, liverpool.get())
                                                      : PresenterOwner{nullptr, [](Vulkan::Presenter*) {}});

    // A failed call may still have written to the variable, so it is set back to 0, the value for
    // an unknown version.
    s32 version = 0;
    if (!host.get_compiled_sdk_version || host.get_compiled_sdk_version(&version) != 0) {
        version = 0;
    }
    if (EmulatorSettingsImpl::IsCopyGpuBuffers()) {
        liverpool->ReserveCopyBuffers(kCopyBufferReserve);
    }

    std::unique_ptr<LiverpoolProcessor> old_processor =
        std::exchange(processor, std::make_unique<LiverpoolProcessor>(*liverpool));
    const DriverConfig config{static_cast<u32>(version), host.is_neo_mode && host.is_neo_mode() != 0,
                              host.video_out};
    std::unique_ptr<Driver> old_driver = std::exchange(driver, std::make_unique<Driver>(*processor, config));
    InstallDriver(driver.get());

    // The handler reaches the installed driver: one registration serves every
    // later driver.
    auto* irq = Common::Singleton<Platform::IrqController>::Instance();
    // Drops the handler an earlier registration left under the same null key, so that a repeated
    // call ends with one.
    irq->Unregister(Platform::InterruptId::GpuIdle, nullptr);
    irq->Register(Platform::InterruptId::GpuIdle, OnGpuIdle, nullptr);

    // The presenter draws through its command processor: it goes first.
    old_presenter.reset();
    // The old command processor goes before the driver its idle handler may still be using, and
    // the driver before the processor it holds by reference.
    old_liverpool.reset();
    old_driver.reset();
    old_processor.reset();

    for (const EntryPoint& entry : EntryPoints()) {
        sym->AddSymbol(entry.nid, entry.library, kModuleName, Core::Loader::SymbolType::Function, entry.address);
    }
}

s32 sceGnmSubmitCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                               void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    return CurrentDriver().SubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                ccb_sizes_in_bytes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u32, u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                          void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes) {
    return CurrentDriver().SubmitCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                ccb_sizes_in_bytes);
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, void* const* dcb_gpu_addrs, const u32* dcb_sizes_in_bytes,
                                      void* const* ccb_gpu_addrs, const u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf, u32 flip_mode, s64 flip_arg) {
    return CurrentDriver().SubmitAndFlipCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                       ccb_sizes_in_bytes, vo_handle, buf, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32, u32 count, void* const* dcb_gpu_addrs,
                                                 const u32* dcb_sizes_in_bytes, void* const* ccb_gpu_addrs,
                                                 const u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf,
                                                 u32 flip_mode, s64 flip_arg) {
    return CurrentDriver().SubmitAndFlipCommandBuffers(count, dcb_gpu_addrs, dcb_sizes_in_bytes, ccb_gpu_addrs,
                                                       ccb_sizes_in_bytes, vo_handle, buf, flip_mode, flip_arg);
}

// When the GPU is still busy, later submissions are held until the GpuIdle handler above releases
// them.
s32 sceGnmSubmitDone() {
    return CurrentDriver().SubmitDone();
}

} // namespace Libraries::GnmDriver
