// The registration as the library's start-up calls it: with the window, the
// kernel's answers and the library's video output and presenter.
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/presenter_factory.h"
#include "core/libraries/gnmdriver/video_out_calls.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "window/sdl_window.h"

namespace Libraries::GnmDriver {

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    HostServices host;
    host.window = g_window;
    host.make_presenter = &MakePresenter;
    host.get_compiled_sdk_version = &Kernel::sceKernelGetCompiledSdkVersion;
    host.is_neo_mode = &Kernel::sceKernelIsNeoMode;
    host.video_out = SystemVideoOut();
    RegisterLibWith(sym, host);
}

} // namespace Libraries::GnmDriver
