// The audio-output library's binding table, its entry points on the
// process-wide service, and its exit report.
#include <cstdio>

#include "audio_service.h"
#include "binding_table.h"

extern "C" {
// Connects the console's audio-output names to the process-wide audio service. Each entry point
// passes its arguments on to audio_service() and returns that result unchanged, so ports, pacing
// and error codes are the service's business and no state is kept here. The table pairs each
// console name with its entry point, and the report reads the service's counters.
s32 audio_init() { return audio_service().init(); }
s32 audio_open(s32, s32 type, s32, u32 frames, u32 rate, u32 parameter) {
    return audio_service().open(type, frames, rate, parameter);
}
s32 audio_close(u32 handle) { return audio_service().close(handle); }
s32 audio_output(u32 handle, const void* data) { return audio_service().output(handle, data, true); }
s32 audio_outputs(const audio_output_entry* entries, u32 count) { return audio_service().outputs(entries, count); }
s32 audio_volume(u32 handle, u32 flags, const s32* values) { return audio_service().volume(handle, flags, values); }
s32 audio_state(u32 handle, audio_port_state* out) { return audio_service().state(handle, out); }
s32 audio_last_time(u32 handle, u64* out) { return audio_service().last_time(handle, out); }
}

namespace {

// The strings are the console's own function names and must stay exact, whatever the host
// functions are called.
const runtime_binding kAudioBindings[] = {
    KW_BIND("sceAudioOutInit", audio_init),
    KW_BIND("sceAudioOutOpen", audio_open),
    KW_BIND("sceAudioOutClose", audio_close),
    KW_BIND("sceAudioOutOutput", audio_output),
    KW_BIND("sceAudioOutOutputs", audio_outputs),
    KW_BIND("sceAudioOutSetVolume", audio_volume),
    KW_BIND("sceAudioOutGetPortState", audio_state),
    KW_BIND("sceAudioOutGetLastOutputTime", audio_last_time),
};

} // namespace

KW_BINDINGS(audio, kAudioBindings)

extern "C" void runtime_audio_report() {
    // The casts below make the counters match %zu whatever integer type the service uses.
    const audio_output_service& s = audio_service();
    std::printf("Runtime: audio ports opened=%zu, buffers output=%zu\n", static_cast<std::size_t>(s.ports_opened()),
                static_cast<std::size_t>(s.buffers_out()));
}
