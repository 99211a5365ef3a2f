// NP as for a signed-out user, and the voice, audio-input, mouse, disc-map
// and reliable-UDP libraries of a console without those devices or a network.
#include <cstring>

#include "offline_answers.h"
#include "services.h"

namespace {

// Answers calls to absent services and devices with fixed codes, zeroed records or empty results,
// and keeps no state of its own. Ids and voice ports come from services_next_id, the counter
// shared with the other libraries.
constexpr s32 kNpStateSignedOut = 1;
constexpr std::size_t kNpIdCompared = 16;
constexpr std::size_t kVoicePortInfoBytes = 40;
constexpr std::size_t kMouseRecordBytes = 40;

} // namespace

s32 answer_zero() { return 0; }

s32 answer_id() { return static_cast<s32>(services_next_id()); }

s32 np_state(s32, s32* state) {
    if (!state) {
        return kNpBadArgument;
    }
    *state = kNpStateSignedOut;
    return 0;
}

s32 np_compare(const void* a, const void* b) {
    if (!a || !b) {
        return kNpBadArgument;
    }
    // Only the first 16 bytes count, so two ids that differ after them are equal.
    return std::memcmp(a, b, kNpIdCompared) == 0 ? 0 : kNpDifferent;
}

// The poll itself succeeds and the sign-out error travels in result, so a game waiting for the
// request stops at its first poll.
s32 np_poll_async(s32, s32* result) {
    if (result) {
        *result = kNpSignedOut; // the request has ended: signed out
    }
    return 0;
}

s32 np_signed_out() { return kNpSignedOut; }

s32 voice_create_port(u32, u32* port) {
    if (!port) {
        return kVoiceBadArgument;
    }
    *port = services_next_id();
    return 0;
}

s32 voice_port_info(u32, void* info) {
    if (!info) {
        return kVoiceBadArgument;
    }
    std::memset(info, 0, kVoicePortInfoBytes);
    return 0;
}

s32 voice_read(u32, void*, u32* size) {
    if (size) {
        *size = 0;
    }
    return 0;
}

s32 audio_in_unsupported() { return kAudioInUnsupported; }

s32 mouse_read(s32, void* records, s32 count) {
    if (!records || count <= 0) {
        return kMouseBadArgument;
    }
    // One record is written whatever the count: with count 8, the other seven stay untouched and 1
    // is returned.
    std::memset(records, 0, kMouseRecordBytes);
    return 1;
}

s32 disc_map_not_on_disc() { return kDiscMapNotFound; }

s32 rudp_unavailable() { return kRudpNotInitialized; }
