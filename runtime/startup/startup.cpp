#include "startup.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aspect_patch.h"
#include "boot_file.h"
#include "cheats.h"
#include "cpu_check.h"
#include "discord.h"
#include "displays.h"
#include "exit_report.h"
#include "faults.h"
#include "game_state.h"
#include "gpu_library.h"
#include "guest_files.h"
#include "guest_libc.h"
#include "guest_memory.h"
#include "rewrite.h"
#include "rewrite_steps.h"
#include "label_wait_patch.h"
#include "load_error.h"
#include "loader.h"
#include "memory_bridge.h"
#include "online_state.h"
#include "gamepad_probe.h"
#include "patch_file.h"
#include "savedata.h"
#include "sfo.h"
#include "title_scan.h"
#include "toggle_watcher.h"
#include "vulkan_smoke.h"
#include "watchdog.h"
#include "stop.h"

namespace {

constexpr int kRewriteReciprocals = 0x10;
constexpr std::size_t kMallocDirectBytes = 32u << 20;

bool env_equals(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

std::string param_sfo_path(const runtime_options& options) {
    return std::string(options.app0 ? options.app0 : ".") + "/sce_sys/param.sfo";
}

void make_patch_pages_executable(const image_block& block, u64 page_size) {
    const u64 bytes = (kPatchPageBytes + page_size - 1) / page_size * page_size;
    if (mprotect(block.label_page, 2 * bytes, PROT_READ | PROT_EXEC) != 0) {
        fail("mprotect failed");
    }
}

// With the GPU library: the label-wait page, then the aspect page in
// the executable segment with the lowest image offset.
void install_gpu_patches(const boot_file& boot, const image_block& block, const kw_signature_hits& hits) {
    runtime_label_wait_install(boot.image, boot.image_size, block.label_page, kPatchPageBytes, &hits);
    const boot_segment* code = nullptr;
    for (const boot_segment& s : boot.segments) {
        if ((s.flags & seg_execute) && (!code || s.offset < code->offset)) {
            code = &s;
        }
    }
    if (code) {
        runtime_aspect_install(boot.image + code->offset, code->size, block.aspect_page, kPatchPageBytes);
    }
}

// --app0 must name a folder; --user a folder, or a path where one can be
// made (the guest file system makes it). False after printing the refusal.
bool folders_are_usable(const runtime_options& options) {
    struct stat st{};
    if (options.app0 && (stat(options.app0, &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "Bad --app0 (not a folder): %s\n", options.app0);
        return false;
    }
    if (!options.user) {
        return true;
    }
    if (stat(options.user, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "Bad --user (not a folder): %s\n", options.user);
            return false;
        }
        return true;
    }
    if (errno != ENOENT || (mkdir(options.user, 0755) != 0 && errno != EEXIST)) {
        std::fprintf(stderr, "Bad --user (cannot make the folder: %s): %s\n", std::strerror(errno), options.user);
        return false;
    }
    return true;
}

// With --app0 the game's and the user's mounts, then the command
// line's mounts (also without --app0), then with --app0 the save-data root
// named by the game's param.sfo. False after printing a mount refusal.
bool set_up_guest_files(const runtime_options& options) {
    if (options.app0 && runtime_file_configure(options.app0, options.user ? options.user : "user") != 0) {
        std::fprintf(stderr, "Cannot mount %s: too many mounts or host path longer than 511 characters\n", "/app0");
        return false;
    }
    for (int i = 0; i < options.mount_count; ++i) {
        const std::string mount = options.mounts[i];
        const std::size_t equals = mount.find('=');
        const std::string guest = mount.substr(0, equals);
        const std::string host = mount.substr(equals + 1);
        if (guest.size() > 63) {
            std::fprintf(stderr, "Cannot mount %s: guest path longer than 63 characters\n", guest.c_str());
            return false;
        }
        if (runtime_file_mount(guest.c_str(), host.c_str()) != 0) {
            std::fprintf(stderr, "Cannot mount %s: too many mounts or host path longer than 511 characters\n",
                         guest.c_str());
            return false;
        }
        std::printf("Runtime: mount %s -> %s\n", guest.c_str(), host.c_str());
    }
    if (!options.app0) {
        return true;
    }
    char root[16] = {};
    const std::string sfo = param_sfo_path(options);
    if (sfo_value(sfo.c_str(), "INSTALL_DIR_SAVEDATA", root, sizeof root, nullptr) ||
        sfo_value(sfo.c_str(), "TITLE_ID", root, sizeof root, nullptr)) {
        runtime_savedata_configure(root);
    }
    return true;
}

int run_probe(probe_kind probe) {
    switch (probe) {
    case probe_kind::vulkan_only:
        return vulkan_smoke();
    case probe_kind::cpu_features:
        return cpu_features_probe();
    case probe_kind::gamepad:
        runtime_pad_describe();
        return 0;
    case probe_kind::displays:
        return displays_probe();
    case probe_kind::none:
        break;
    }
    return 1;
}

} // namespace

bool online_configured() { return online_play_configured(); }

bool choose_rewrite_mode(int missing_sets, const char* missing_names, bool have_table, int* mode) {
    const bool forced_off = env_equals("KW_ISA_REWRITE", "0");
    if (env_equals("KW_ISA_REWRITE", "1")) {
        *mode = -1;
    } else {
        *mode = forced_off ? 0 : missing_sets;
    }
    const char* refusal = nullptr;
    if (online_configured() && !forced_off) {
        *mode |= kRewriteReciprocals;
        if (missing_sets != 0 && !have_table) {
            refusal = "STOP: this CPU lacks %s and no rewrite table matches the image\n";
        }
    } else if (missing_sets != 0 && *mode == 0) {
        refusal = "STOP: this CPU lacks %s and the rewrite is disabled (KW_ISA_REWRITE=0)\n";
    } else if (missing_sets != 0 && !have_table) {
        refusal = "STOP: this CPU lacks %s and no rewrite table matches the image\n";
    }
    if (refusal) {
        std::printf(refusal, missing_names);
        return false;
    }
    return true;
}

void fill_gpu_init_params(const runtime_options& options, u32 sdk_version, gpu_params_storage* out) {
    std::snprintf(out->title, sizeof out->title, "BRONTAGE");
    std::snprintf(out->title_id, sizeof out->title_id, "UNKNOWN");
    const std::string sfo = param_sfo_path(options);
    sfo_value(sfo.c_str(), "TITLE", out->title, sizeof out->title, nullptr);
    sfo_value(sfo.c_str(), "TITLE_ID", out->title_id, sizeof out->title_id, nullptr);
    u32 attribute = 0;
    sfo_value(sfo.c_str(), "ATTRIBUTE", nullptr, 0, &attribute);
    out->params = gpu_init_params{
        .title = out->title,
        .title_id = out->title_id,
        .user_dir = options.user ? options.user : "user",
        .sdk_version = sdk_version,
        .attribute = attribute,
        .width = 1920,
        .height = 1080,
    };
}

int runtime_main(int argc, char** argv) {
    // Status lines must not sit in a buffer when the game dies; one arena
    // and direct mapping of large blocks keep the host heap out of the way.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocDirectBytes));
    // Guest memory is carved from its own window, reserved before anything
    // of the host can land there.
    guest_window_reserve();
    // Whatever ends the game from here on prints the exit report.
    exit_report_install();

    // A probe runs alone and ends the process.
    runtime_options options;
    if (!parse_options(argc, argv, &options, stderr)) {
        return static_cast<int>(exit_status::load_error);
    }
    if (options.probe != probe_kind::none) {
        return run_probe(options.probe);
    }

    // The host CPU must have what the game's code needs; the rest is listed.
    char missing[128] = {};
    if (!cpu_supported(missing)) {
        return static_cast<int>(exit_status::unsupported);
    }
    if (cpu_missing_sets != 0) {
        std::printf("CPU: missing %s\n", missing);
    }

    // What the instruction rewrite is asked to handle.
    int rewrite_mode = 0;
    if (!choose_rewrite_mode(cpu_missing_sets, missing, options.isa_rewrite != nullptr, &rewrite_mode)) {
        return static_cast<int>(exit_status::unsupported);
    }

    // The watchdog is armed before the first user file is read (param.sfo
    // below): a stalled mount must not hang start-up.
    watchdog_install(options.timeout);
    if (!folders_are_usable(options)) {
        return static_cast<int>(exit_status::load_error);
    }
    if (const std::string sfo = param_sfo_path(options); !sfo_is_regular_or_absent(sfo.c_str())) {
        std::fprintf(stderr, "Runtime: %s is not a regular file; its title and ids are not used\n", sfo.c_str());
    }

    // Mounts and the save-data root.
    if (!set_up_guest_files(options)) {
        return static_cast<int>(exit_status::load_error);
    }

    // The GPU library's kernel services register their functions.
    kwgpu_register_kernel();

    // Fault handlers (the watchdog is already armed), before anything is
    // loaded.
    const long page = sysconf(_SC_PAGESIZE);
    faults_install();
    // The toggle watcher runs only in a process whose GPU library registers
    // its memory hooks; it starts once.
    memory_bridge_on_gpu_hooks([] {
        if (const char* path = std::getenv("KW_TOGGLE_FILE")) {
            toggle_watcher_start(path);
        }
    });

    // The boot file is read, its image block mapped and filled.
    boot_read_options read_options;
    read_options.strict_imports = options.strict_imports;
    read_options.page_size = page > 0 ? static_cast<u64>(page) : 4096;
    read_options.rewrite_table = options.isa_rewrite;
    loader_read(options.boot_path, read_options);
    const boot_file& boot = loaded_boot();
    if (!isa_rewrite_adopt(boot, cpu_missing_sets, missing)) {
        return static_cast<int>(exit_status::unsupported);
    }

    // The GPU library's initialisation waits for its window and presenter.
    if (!options.cpu_only) {
        gpu_params_storage gpu;
        fill_gpu_init_params(options, boot.sdk_version(), &gpu);
        runtime_set_gpu_enabled(true);
        if (kwgpu_init(&gpu.params) != 0) {
            fail("GPU initialization failed");
        }
        std::printf("GPU: window and Vulkan presenter ready; SDK 0x%08x, %u HLE symbols\n", gpu.params.sdk_version,
                    kwgpu_symbol_count());
    }

    // Bind every import; --check-imports ends here.
    loader_bind();
    if (options.check_imports) {
        loader_check_imports();
    }

    // The patch file named with --patches.
    if (options.patches) {
        runtime_apply_patches(options.patches, boot);
    }
    // Cheat targets and the mode variable; with the GPU library the
    // label-wait patch and, in the first executable segment, the aspect patch.
    // Their signatures are searched together, over the executable segments.
    const std::vector<kw_code_range> code = loaded_code();
    const kw_signature_hits hits = runtime_title_scan(boot.image, boot.image_size, code.data(), code.size());
    runtime_cheats_configure(boot.image, boot.image_size, &hits);
    runtime_state_configure(boot.image, boot.image_size, &hits);
    const image_block& block = loaded_block();
    if (runtime_gpu_enabled()) {
        install_gpu_patches(boot, block, hits);
    }
    // The two patch pages are made read+execute with or without the GPU library.
    make_patch_pages_executable(block, read_options.page_size);
    // The instruction rewrite runs over the patched image.
    const int exact_math = isa_rewrite_run(boot, rewrite_mode, missing, read_options.page_size);

    // What online play tells peers: exact reciprocals, title and version.
    runtime_np_set_exact_math(exact_math);
    {
        const std::string sfo = param_sfo_path(options);
        char title_id[16] = {}, app_version[16] = {};
        sfo_value(sfo.c_str(), "APP_VER", app_version, sizeof app_version, nullptr);
        sfo_value(sfo.c_str(), "TITLE_ID", title_id, sizeof title_id, nullptr);
        runtime_np_set_game(title_id, app_version);
    }

    // The loader's part of the exit report.
    exit_report_add_loader();

    // The image gets its final protections before game code runs.
    loader_protect();
    runtime_cheats_start();
    if (runtime_gpu_enabled()) {
        runtime_discord_start();
    }
    std::printf("Mapped %lu bytes, %zu segments at %p; applied %zu relocations\n",
                static_cast<unsigned long>(boot.image_size), boot.segments.size(), static_cast<void*>(boot.image),
                boot.relocations.size());

    // The linked modules in native mode, then the game's entry.
    if (boot.native) {
        loader_start_modules();
    }
    loader_enter();
}
