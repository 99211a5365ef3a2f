// The audio decoding library's binding table and its exit report.
#include <cstdio>

#include "ajm_state.h"
#include "binding_table.h"

namespace {

// Pairs the names of the Ajm calls with the functions that serve them and hands the table to
// KW_BINDINGS under the name ajm. The report function at the end prints counters from the one
// shared ajm_state that the bound functions also work on.
const runtime_binding kAjmBindings[] = {
    KW_BIND("sceAjmInitialize", ajm_initialize),
    KW_BIND("sceAjmFinalize", ajm_finalize),
    KW_BIND("sceAjmModuleRegister", ajm_module_register),
    KW_BIND("sceAjmModuleUnregister", ajm_module_unregister),
    KW_BIND("sceAjmInstanceCreate", ajm_instance_create),
    KW_BIND("sceAjmInstanceDestroy", ajm_instance_destroy),
    KW_BIND("sceAjmInstanceCodecType", ajm_instance_codec),
    KW_BIND("sceAjmBatchJobControlBufferRa", job_control),
    KW_BIND("sceAjmBatchJobRunBufferRa", job_run),
    KW_BIND("sceAjmBatchJobRunSplitBufferRa", job_run_split),
    KW_BIND("sceAjmBatchJobInlineBuffer", job_inline),
    KW_BIND("sceAjmBatchStartBuffer", ajm_batch_start),
    KW_BIND("sceAjmBatchWait", ajm_batch_wait),
    KW_BIND("sceAjmBatchCancel", ajm_batch_cancel),
    KW_BIND("sceAjmBatchErrorDump", ajm_error_dump),
    KW_BIND("sceAjmMemoryRegister", ajm_memory_register),
    KW_BIND("sceAjmDecMp3ParseFrame", ajm_mp3_parse_frame),
};

} // namespace

KW_BINDINGS(ajm, kAjmBindings)

extern "C" void runtime_ajm_report() {
    ajm_state& s = ajm();
    // The counters are plain integers, not atomics, so they are read under the lock that guards
    // the rest of the state.
    const std::lock_guard hold(s.lock);
    std::printf("Runtime: Ajm batches=%zu, jobs=%zu, ATRAC9 frames decoded=%zu\n", s.batches_run, s.jobs_run,
                s.frames_decoded);
}
