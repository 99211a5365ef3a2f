#include "exit_report.h"

#include <atomic>
#include <cstdio>

#include "exit_report_hook.h"
#include "gpu_library.h"
#include "ajm.h"
#include "audio.h"
#include "ffmpeg_log.h"
#include "font.h"
#include "guest_files.h"
#include "guest_libc.h"
#include "guest_memory.h"
#include "guest_thread.h"
#include "kwgpu.h"
#include "ngs2.h"
#include "pad.h"
#include "rewrite.h"
#include "savedata.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"
#include "videodec.h"

namespace {

std::atomic<bool> loader_part{false};

// The rewrite's most executed sites and, with the GPU library, its waits.
// The copy-yield line is left out while the library does not measure it.
void loader_report() {
    if (const isa_table* table = isa_rewrite_active()) {
        isa_rewrite_report(table, stdout);
    }
    if (runtime_gpu_enabled()) {
        const uint64_t yields = kwgpu_copy_yields();
        if (yields != KWGPU_NOT_MEASURED) {
            std::printf("GPU: copy waits yielded %llu times\n", static_cast<unsigned long long>(yields));
        }
        uint64_t waits = 0, woken = 0, idle_writes = 0;
        kwgpu_label_wait_counts(&waits, &woken, &idle_writes);
        std::printf("GPU: render thread label waits %llu, woken %llu times, %llu writes that woke no one\n",
                    static_cast<unsigned long long>(waits), static_cast<unsigned long long>(woken),
                    static_cast<unsigned long long>(idle_writes));
    }
}

} // namespace

void exit_report() {
    const guest_libc_counts libc = guest_libc_counters();
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n", libc.init_env,
                libc.atexit, libc.cxa_atexit, libc.registered_handlers);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", libc.guards_acquired, libc.guards_released);
    // The services' own reports, in this order: threads, mutexes,
    // reader-writer locks, semaphores and event flags, guest memory, then the
    // audio-decoder, audio-output, NGS2, font, pad, save-data and
    // video-decoding libraries and FFmpeg's unshown messages, then the file
    // services.
    runtime_thread_report();
    runtime_mutex_report();
    runtime_rwlock_report();
    runtime_sema_report();
    runtime_eventflag_report();
    runtime_memory_report();
    runtime_ajm_report();
    runtime_audio_report();
    runtime_ngs2_report();
    runtime_font_report();
    runtime_pad_report();
    runtime_savedata_report();
    runtime_videodec_report();
    ffmpeg_log_report();
    runtime_file_report();
    std::printf("Runtime: memory operations=%zu\n", guest_libc_counters().memory_operations);
    if (loader_part.load()) {
        loader_report();
    }
}

void exit_report_install() { runtime_set_exit_report(exit_report); }

void exit_report_add_loader() { loader_part.store(true); }
