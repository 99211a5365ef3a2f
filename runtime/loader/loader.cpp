/*
 * Takes a boot file from disk to running guest code, in stages that share the one `game` state.
 * loader_read fills the image block and publishes it to the runtime, and loader_bind writes
 * resolved addresses into the image while it is still writable. loader_protect then sets the final
 * page protections, which must come before loader_start_modules and loader_enter run code from the
 * image. loader_check_imports instead prints what is unresolved and ends the process.
 * loader_release unmaps the memory and empties the state.
 */
#include "loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest_libc.h"
#include "guest_thread.h"
#include "image_block.h"
#include "import_binding.h"
#include "import_trap.h"
#include "load_error.h"
#include "loaded_image.h"
#include "memory_bridge.h"
#include "rewrite.h"

namespace {

constexpr u64 kMainStackBytes = 8u << 20;
constexpr u64 kEntryStackGap = 64; // the entry's stack starts this far below the top

struct loader_state {
    boot_file boot;
    image_block block;
    std::shared_ptr<isa_table> rewrite_table;
    u64 page_size = 4096;
    u8* trap_stubs = nullptr;
    u64 trap_bytes = 0;
    u8* data_pages = nullptr;
    u64 data_bytes = 0;
    bool entered = false;
    std::vector<loaded_module_span> module_spans;
    // While binding: each import's answer, function and data apart, asked
    // once and shared by all its relocations.
    std::vector<const void*> answers;
};

loader_state game;

void* map_block(u64 bytes, int protection) {
    void* p = low_or_any_map(bytes, protection);
    if (!p) {
        fail("mmap failed");
    }
    return p;
}

void protect(void* at, u64 bytes, int protection) {
    if (bytes != 0 && mprotect(at, bytes, protection) != 0) {
        fail("mprotect failed");
    }
}

// Translates bit by bit because the file's flag values are its own: 5 is 1 + 4 and gives PROT_EXEC
// | PROT_READ, and 0 gives no access.
int host_protection(u64 flags) {
    return (flags & seg_execute ? PROT_EXEC : 0) | (flags & seg_write ? PROT_WRITE : 0) |
           (flags & seg_read ? PROT_READ : 0);
}

// A native binding answers only when one segment holds both ends of the target.
bool segment_holds_both(const boot_file& b, u64 a, u64 c) {
    for (const boot_segment& s : b.segments) {
        if (a >= s.offset && a - s.offset < s.size && c >= s.offset && c - s.offset < s.size) {
            return true;
        }
    }
    return false;
}

// Stands in the answer table for an import not asked yet.
const char kUnasked = 0;

// Each import has two slots, function first: import 5 uses 10 and 11. The address of kUnasked
// marks a slot not asked yet, so a null answer is remembered too. The table is filled only during
// loader_bind, so this must not be called outside it.
const void* resolved(u64 index, bool data) {
    const void*& answer = game.answers[index * 2 + (data ? 1 : 0)];
    if (answer == &kUnasked) {
        answer = runtime_resolve(game.boot.import_name(index), data);
    }
    return answer;
}

// Picks the address for one slot: the runtime's answer wins, then the boot file's own binding,
// then a placeholder for the import.
u64 bind_target(const boot_relocation& r) {
    const boot_file& b = game.boot;
    const u64 base = reinterpret_cast<u64>(b.image);
    if (r.kind == reloc_image) {
        return base + r.value;
    }
    // Each import has its own trap stub or its own inaccessible page. With 4096-byte pages, data
    // import 3 with addend 0x10 lands at data_pages + 0x3010.
    const u64 fallback = r.kind == reloc_function
                             ? reinterpret_cast<u64>(game.trap_stubs + r.value * kTrapStubBytes)
                             : reinterpret_cast<u64>(game.data_pages) + r.value * game.page_size + r.addend;
    if (const void* answer = resolved(r.value, r.kind == reloc_data)) {
        return reinterpret_cast<u64>(answer) + r.addend;
    }
    if (b.native && b.binding_kind[r.value] != binding_none) {
        const u64 offset = b.binding_offset[r.value];
        // The two kinds compare directly because function is 1 and data is 2 in both enumerations.
        if (b.binding_kind[r.value] != r.kind || !segment_holds_both(b, offset, offset + r.addend)) {
            fail("native export kind/range mismatch");
        }
        return base + offset + r.addend;
    }
    return fallback;
}

} // namespace

const boot_file& loaded_boot() { return game.boot; }
bool game_entered() { return game.entered; }
const image_block& loaded_block() { return game.block; }
const std::shared_ptr<isa_table>& loaded_rewrite_table() { return game.rewrite_table; }

std::vector<kw_code_range> loaded_code() {
    std::vector<kw_code_range> code;
    for (const boot_segment& s : game.boot.segments) {
        if (s.flags & seg_execute) {
            code.push_back({s.offset, s.size});
        }
    }
    return code;
}

void loader_read(const char* path, const boot_read_options& options) {
    game.page_size = options.page_size;
    boot_image_source source;
    if (const char* error = boot_read(path, options, &game.boot, &source)) {
        fail(error);
    }
    // The rewrite table fixes the size of the block's stub area.
    game.rewrite_table.reset();
    // Stays 0 when no table is given or it does not load; the block then has an empty stub area.
    u64 stub_bytes = 0;
    if (options.rewrite_table) {
        game.rewrite_table = isa_table_load(options.rewrite_table);
        if (game.rewrite_table) {
            stub_bytes = isa_stub_area_size(*game.rewrite_table);
        }
    }
    if (const char* error = source.check_size(game.boot)) {
        fail(error);
    }
    if (const char* error = image_block_map(game.boot.image_size, stub_bytes, game.page_size, &game.block)) {
        fail(error);
    }
    if (const char* error = source.read(&game.boot, game.block.image)) {
        // The block was mapped before the read, so a failed read has to give it back.
        image_block_release(&game.block);
        fail(error);
    }
    const boot_file& b = game.boot;
    // What the file allows, the options may still refuse: strict imports
    // keep the glue's own bindings out.
    runtime_start(b.capabilities == 1 && !options.strict_imports ? 1 : 0);
    // The runtime's record below borrows pointers to these spans and to the import names, so
    // neither vector may change while the record is in use.
    game.module_spans.clear();
    for (const boot_module& m : b.modules) {
        game.module_spans.push_back({m.base, m.size});
    }
    loaded_image& image = runtime_loaded_image_mut();
    image.image = b.image;
    image.image_size = b.image_size;
    image.import_count = b.import_count;
    image.import_names = b.import_names.data();
    image.import_name_bytes = kImportNameBytes;
    image.modules = game.module_spans.data();
    image.module_count = game.module_spans.size();
    image.entered = false;
}

// Must run before loader_protect, because it stores into pages that may end up read-only or
// executable.
void loader_bind() {
    boot_file& b = game.boot;
    game.trap_stubs = trap_stubs_create(b.import_count, game.page_size, &game.trap_bytes);
    if (!game.trap_stubs) {
        fail("mmap failed");
    }
    // The page past the last import's keeps an access that starts near the end of that import's
    // page inside the reservation, and it keeps the length above zero when there are no imports.
    game.data_bytes = (b.import_count + 1) * game.page_size;
    game.data_pages = static_cast<u8*>(map_block(game.data_bytes, PROT_NONE));
    game.answers.assign(2 * b.import_count, &kUnasked);
    for (const boot_relocation& r : b.relocations) {
        const u64 target = bind_target(r);
        // memcpy, since a slot may lie at an unaligned image offset.
        std::memcpy(b.image + r.where, &target, sizeof target);
    }
    game.answers = {};
}

void loader_check_imports() {
    const boot_file& b = game.boot;
    std::vector<bool> examined(b.import_count, false);
    unsigned long missing = 0;
    for (const boot_relocation& r : b.relocations) {
        // Each import is looked up once, as the kind its first relocation asks for; imports that
        // no relocation names are not listed.
        if (r.kind == reloc_image || examined[r.value]) {
            continue;
        }
        examined[r.value] = true;
        const char* name = b.import_name(r.value);
        const bool bound = runtime_resolve(name, r.kind == reloc_data) ||
                           (b.native && b.binding_kind[r.value] != binding_none);
        if (!bound) {
            std::printf("MISSING: %s (%s)\n", name, runtime_import_name(name));
            ++missing;
        }
    }
    std::printf("Imports: %lu missing\n", missing);
    // _exit does not flush the standard streams, so the report must be flushed first.
    std::fflush(nullptr);
    _exit(missing == 0 ? 0 : 1);
}

void loader_protect() {
    const boot_file& b = game.boot;
    protect(game.trap_stubs, game.trap_bytes, PROT_READ | PROT_EXEC);
    // The block was mapped read+write: only the pages that end otherwise
    // are changed, each once, in runs of one protection.
    constexpr int kMapped = PROT_READ | PROT_WRITE;
    const u64 page = game.page_size;
    // Pages that no segment covers keep PROT_NONE and become inaccessible.
    std::vector<int> wanted(round_up(b.image_size, page) / page, PROT_NONE);
    for (const boot_segment& s : b.segments) {
        const u64 first = s.offset / page;
        // A segment at 0x2000 of size 0x1800 with 4096-byte pages fills entries 2 and 3. The fill
        // stays inside the vector because read_tables kept segments within the image.
        std::fill_n(wanted.begin() + static_cast<long>(first), round_up(s.size, page) / page, host_protection(s.flags));
    }
    for (u64 i = 0; i < wanted.size();) {
        u64 end = i + 1;
        while (end < wanted.size() && wanted[end] == wanted[i]) {
            ++end;
        }
        // Two executable pages followed by two read+write ones cost a single mprotect call, for
        // the first pair.
        if (wanted[i] != kMapped) {
            protect(b.image + i * page, (end - i) * page, wanted[i]);
        }
        i = end;
    }
    const boot_segment* entry = boot_segment_at(b, b.entry);
    if (!entry || !(entry->flags & seg_execute)) {
        fail("entry is not executable");
    }
}

void loader_start_modules() {
    const boot_file& b = game.boot;
    // Registers the TLS of each module that has any before the first initialiser runs, and refuses
    // a module whose initialiser could not execute.
    for (const boot_module& m : b.modules) {
        const boot_segment* s = boot_segment_at(b, m.init);
        if (!s || !(s->flags & seg_execute)) {
            fail("module init is not executable");
        }
        if (m.tls_id != 0) {
            runtime_set_module_tls(static_cast<u32>(m.tls_id), b.image + m.tls_offset, m.tls_init, m.tls_total);
        }
    }
    // The main program's TLS is set before the main thread is attached, and the process parameters
    // are set before guest code starts.
    runtime_set_main_tls(b.image + b.main_tls.offset, b.main_tls.init_size, b.main_tls.total_size,
                         b.main_tls.align);
    runtime_thread_attach_main();
    runtime_set_procparam(reinterpret_cast<u64>(b.image + b.procparam));
    for (std::size_t i = 0; i < b.modules.size(); ++i) {
        const boot_module& m = b.modules[i];
        std::printf("Starting linked module %lu at image offset 0x%lx; native bindings=%lu\n",
                    static_cast<unsigned long>(i), static_cast<unsigned long>(m.init),
                    static_cast<unsigned long>(b.binding_count));
        using initializer = int (*)(u64, u64, u64);
        // Initialisers run one after another in file order, on the current stack instead of the
        // one loader_enter maps; a nonzero result stops the start.
        const int result = reinterpret_cast<initializer>(b.image + m.init)(0, 0, 0);
        std::printf("Module %lu initializer returned %d\n", static_cast<unsigned long>(i), result);
        if (result != 0) {
            fail("module initializer failed");
        }
    }
}

void loader_enter() {
    const boot_file& b = game.boot;
    // {argument count, argument 0, null}, as the console's loader passes them.
    static const char* program = "/app0/eboot.bin";
    // Static storage, because the guest receives a pointer to this array and may keep it after its
    // entry code has moved on.
    static u64 arguments[3] = {1, reinterpret_cast<u64>(program), 0};
    std::printf("Entering original x86-64 code at guest offset 0x%lx\n", static_cast<unsigned long>(b.entry));
    game.entered = true;
    runtime_loaded_image_mut().entered = true;
    auto* stack = static_cast<u8*>(runtime_low_map(kMainStackBytes, PROT_READ | PROT_WRITE));
    if (!stack) {
        fail("cannot allocate guest main stack");
    }
    // The stack grows down, so its start is near the top: 0x800000 - 64 = 0x7FFFC0 bytes above the
    // mapping's base.
    enter_on_stack(b.image + b.entry, arguments, &guest_exit, stack + kMainStackBytes - kEntryStackGap);
    fail("entry unexpectedly returned");
}

// Each mapping is tested first, so this can follow a load that got only part of the way.
void loader_release() {
    image_block_release(&game.block);
    if (game.trap_stubs) {
        munmap(game.trap_stubs, game.trap_bytes);
    }
    if (game.data_pages) {
        munmap(game.data_pages, game.data_bytes);
    }
    game = loader_state{};
    // The record held pointers into the block and vectors just freed, so it is cleared with them.
    runtime_loaded_image_mut() = loaded_image{};
}
