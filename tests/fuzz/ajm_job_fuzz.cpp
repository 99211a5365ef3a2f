// Fuzzing entry point for audio-decoding jobs: the first byte picks the codec,
// the output format and size and the flags, the rest is the job's input.
// Any bytes must give a result in the sideband, never a crash or a write
// beyond the output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ajm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static u32 context = [] {
        u32 c = 0;
        if (ajm_initialize(0, &c) != 0 || ajm_module_register(c, kAjmCodecMp3, 0) != 0 ||
            ajm_module_register(c, kAjmCodecAtrac9, 0) != 0) {
            std::abort();
        }
        return c;
    }();
    if (size < 1) {
        return 0;
    }
    const u8 pick = data[0];
    const bool atrac9 = pick & 1;
    // Codec flag 0: RIFF input for ATRAC9, no tags for MP3.
    const u64 create_flags = 2 | u64((pick >> 1) % 3) << 7 | (pick & 8 ? 1ull << 32 : 0) | (pick & 16 ? 1ull << 40 : 0);
    u32 id = 0;
    if (ajm_instance_create(context, atrac9 ? kAjmCodecAtrac9 : kAjmCodecMp3, create_flags, &id) != 0) {
        std::abort();
    }
    u8 sideband[8 + 16 + 24 + 8 + 8 + 16];
    std::vector<u8> batch(256);
    if (atrac9) {
        // 48 kHz stereo of four 256-byte frames, or 32 kHz of single frames.
        const u32 init[2] = {pick & 32 ? 0xF01F74FEu : 0x004054FEu, 0};
        u8* end = job_control(batch.data(), id, kAjmFlagInitialise, init, sizeof init, sideband, sizeof sideband,
                              nullptr);
        u32 batch_id = 0;
        if (ajm_batch_start(context, batch.data(), u64(end - batch.data()), 0, nullptr, &batch_id) != 0) {
            std::abort();
        }
        ajm_batch_wait(context, batch_id);
    }
    const std::size_t room = 64 + (pick >> 6) * 9000;
    std::vector<u8> output(room + 16, 0xA5);
    const u64 flags = kAjmFlagSeveralFrames | kAjmFlagStream | kAjmFlagGapless | kAjmFlagFormat | kAjmFlagCodecInfo;
    u8* end = job_run(batch.data(), id, flags, data + 1, size - 1, output.data(), room, sideband, sizeof sideband,
                      nullptr);
    u32 batch_id = 0;
    if (ajm_batch_start(context, batch.data(), u64(end - batch.data()), 0, nullptr, &batch_id) != 0) {
        std::abort();
    }
    ajm_batch_wait(context, batch_id);
    for (std::size_t i = room; i < output.size(); ++i) {
        if (output[i] != 0xA5) {
            std::abort();
        }
    }
    ajm_instance_destroy(context, id);
    return 0;
}
