// The mixer library's binding table and its exit report.
#include <cstdio>

#include "binding_table.h"
#include "ngs2_state.h"

namespace {

// Pairs each name the game imports with the function that serves it. A new entry point needs a
// line here as well as its declaration; helpers such as format_supported and use_atrac9_layer are
// for the runtime's own use and have no entry.
const runtime_binding kNgs2Bindings[] = {
    KW_BIND("sceNgs2SystemQueryBufferSize", ngs2::system_query_size),
    KW_BIND("sceNgs2SystemCreate", ngs2::system_create),
    KW_BIND("sceNgs2SystemDestroy", ngs2::system_destroy),
    KW_BIND("sceNgs2SystemRender", ngs2::system_render),
    KW_BIND("sceNgs2RackQueryBufferSize", ngs2::rack_query_size),
    KW_BIND("sceNgs2RackCreate", ngs2::rack_create),
    KW_BIND("sceNgs2RackDestroy", ngs2::rack_destroy),
    KW_BIND("sceNgs2RackGetInfo", ngs2::rack_info),
    KW_BIND("sceNgs2RackGetVoiceHandle", ngs2::rack_voice),
    KW_BIND("sceNgs2VoiceControl", ngs2::voice_control),
    KW_BIND("sceNgs2VoiceGetState", ngs2::voice_state),
    KW_BIND("sceNgs2ParseWaveformData", ngs2::parse_data),
    KW_BIND("sceNgs2ParseWaveformFile", ngs2::parse_file),
};

} // namespace

KW_BINDINGS(ngs2, kNgs2Bindings)

extern "C" void runtime_ngs2_report() {
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    // The decode error figure also includes appended waveform blocks that set_blocks dropped, so
    // it can be non-zero without the decoder having failed.
    std::printf("Runtime: Ngs2 renders=%zu, voices played=%zu, blocks finished=%zu, decode errors=%zu\n", s.renders,
                s.voices_played, s.blocks_finished, s.decode_errors);
}
