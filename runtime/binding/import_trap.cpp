/*
 * Writes the machine code that catches calls to unbound imports, and handles the first such call.
 * trap_stubs_create lays stubs out by import index, each loading its own index and jumping to
 * unresolved. There the index becomes a name again through the loaded image, the return address
 * locates the caller, and the process stops. Stub position, stored index and the image's import
 * order must therefore agree.
 */
#include "import_trap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "import_binding.h"
#include "loaded_image.h"
#include "memory_bridge.h"
#include "runtime_interface.h"
#include "stop.h"

u8* trap_stubs_create(u64 import_count, u64 page_size, u64* block_bytes) {
    // Rounds up to whole pages: 200 imports need 6400 bytes, which 4096-byte pages turn into 8192.
    // With no imports this gives 0, a length mmap rejects, so one page is the minimum.
    u64 bytes = (import_count * kTrapStubBytes + page_size - 1) / page_size * page_size;
    if (bytes == 0) {
        bytes = page_size;
    }
    void* block = runtime_low_map(bytes, PROT_READ | PROT_WRITE);
    if (!block) {
        block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            return nullptr;
        }
    }
    auto* stubs = static_cast<u8*>(block);
    const u64 target = reinterpret_cast<u64>(&unresolved);
    for (u64 i = 0; i < import_count; ++i) {
        u8* s = stubs + i * kTrapStubBytes;
        const u32 index = static_cast<u32>(i);
        std::memset(s, 0, kTrapStubBytes);
        // rdi has to be copied first, because the next instruction overwrites it with the index.
        s[0] = 0x48, s[1] = 0x89, s[2] = 0xFE; // mov rsi, rdi: the game's first argument
        s[3] = 0xBF;                           // mov edi, imm32: the import index
        std::memcpy(s + 4, &index, 4);
        // An absolute 64-bit target works wherever the block was mapped, low or not.
        s[8] = 0x48, s[9] = 0xB8; // mov rax, imm64
        std::memcpy(s + 10, &target, 8);
        // A jump pushes nothing, so unresolved finds the game's return address on the stack.
        s[18] = 0xFF, s[19] = 0xE0; // jmp rax
    }
    *block_bytes = bytes;
    return stubs;
}

extern "C" void unresolved(u32 index, u64 first_argument) {
    const loaded_image& boot = runtime_loaded_image();
    // Only the stubs, made one per import, call here.
    assert(index < boot.import_count);
    const u64 return_offset =
        reinterpret_cast<u64>(__builtin_return_address(0)) - reinterpret_cast<u64>(boot.image);
    const char* name = boot.import_name(index);
    std::printf("STOP: first unsupported PS4 import: %s (index %u)\n", name, index);
    std::printf("API: %s\n", runtime_import_name(name));
    std::printf("Caller return offset: 0x%lx; first argument: 0x%lx\n", static_cast<unsigned long>(return_offset),
                static_cast<unsigned long>(first_argument));
    for (std::size_t m = 0; m < boot.module_count; ++m) {
        const loaded_module_span& module = boot.modules[m];
        // Subtracting after the lower-bound test avoids an overflow in base + size. With base
        // 0x4000 and size 0x1000, offset 0x4a10 is printed as +0xa10.
        if (return_offset >= module.base && return_offset - module.base < module.size) {
            std::printf("Caller in linked module %lu (%s): +0x%lx\n", static_cast<unsigned long>(m),
                        m == 0 ? "libc.prx" : "system module",
                        static_cast<unsigned long>(return_offset - module.base));
            break;
        }
    }
    runtime_report();
    std::printf(boot.entered ? "Original guest entry instructions executed; game initialization is incomplete.\n"
                               : "Native libc initialization is incomplete; game entry has not run.\n");
    runtime_stop(exit_status::unsupported);
}
