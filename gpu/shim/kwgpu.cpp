// The GPU library's start-up exports: kernel registration, initialisation
// and the symbol table's answers.
#include "kwgpu.h"

#include <cstdlib>
#include <mutex>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "core/libraries/kernel/kernel_service.h"
#include "core/loader/symbols_resolver.h"
#include "graphics_libraries.h"
#include "kw_copy.h"
#include "kw_init.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"
#include "movie_bars.h"
#include "runtime_interface.h"
#include "window/sdl_window.h"

namespace {

// All registrars share the one table; the object is only what they are handed.
Core::Loader::SymbolsResolver registrar;

} // namespace

extern "C" void kwgpu_register_kernel() {
    // The service thread runs the event queues' handlers, which reach the
    // guest's records: it gets a guest thread record of its own.
    Libraries::Kernel::KernelServiceInstance().on_start = [] { runtime_thread_attach_host("kilnward:kernel_service"); };
    Libraries::Kernel::StartKernelService();
    KwGpu::RegisterEventQueue(&registrar);
    KwGpu::RegisterMediaPlayer(&registrar);
}

extern "C" int kwgpu_init(const gpu_init_params* params) {
    static const gpu_init_params none{};
    const gpu_init_params& p = params ? *params : none;
    if (p.user_dir) {
        // One user folder: the pipeline store, screenshots, captures and
        // shader dumps go where the runtime keeps the saves (its --user),
        // unless the launcher named the GPU library's own folder.
        if (!KwSettings::EnvText(KwSettings::Env::GpuUserDir)) {
            Common::FS::SetUserBase(p.user_dir);
        }
        setenv(KwSettings::EnvName(KwSettings::Env::GpuUserDir), p.user_dir, 0);
    }
    KwSettings::Load();
    KwGpu::sdk_version.store(p.sdk_version);
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.initialized = true;
    info.game_serial = p.title_id ? p.title_id : "UNKNOWN";
    info.title = p.title ? p.title : "";
    info.sdk_ver = p.sdk_version;
    info.psf_attributes = p.attribute;
    Frontend::StartWindowThread("KilnWard", static_cast<s32>(p.width), static_cast<s32>(p.height));
    KwGpu::RegisterGraphicsLibraries(&registrar);
    return 0;
}

extern "C" const void* kwgpu_resolve(const char* import_name) {
    return import_name ? reinterpret_cast<const void*>(Core::Loader::SymbolsResolver::Resolve(import_name)) : nullptr;
}

extern "C" uint32_t kwgpu_symbol_count() {
    return static_cast<uint32_t>(Core::Loader::SymbolsResolver::Count());
}

extern "C" uint64_t kwgpu_copy_yields() { return KwCopy::Yields(); }

extern "C" void kwgpu_movie_picture() { Vulkan::MovieBars::NoteMoviePicture(); }
