// The loaded game as the services below the loader see it: where the image
// lies, its import names and linked modules, and whether the game's entry
// has run. The loader fills it; the trap, the fault report and the watchdog
// read it.
#pragma once

#include <cstddef>

#include "types.h"

struct loaded_module_span {
    u64 base; // image offset
    u64 size;
};

struct loaded_image {
    const u8* image = nullptr;
    u64 image_size = 0;
    u64 import_count = 0;
    const char* import_names = nullptr; // import_count slots of import_name_bytes, each NUL-terminated
    u64 import_name_bytes = 0;
    const loaded_module_span* modules = nullptr;
    std::size_t module_count = 0;
    bool entered = false; // the game's entry has been called

    const char* import_name(u64 index) const { return import_names + index * import_name_bytes; }
};

// The one loaded image of the process; empty before the loader fills it.
const loaded_image& runtime_loaded_image();
// The loader's view of it.
loaded_image& runtime_loaded_image_mut();
