// Contexts, codec modules and decoder instances.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ajm_state.h"
#include "guest_access.h"
#include "stop.h"

// Owns the single library state and manages what hangs off it: contexts in numbered slots, codec
// registrations in a context, and decoder instances in a context. A caller initialises a context,
// registers a codec and then creates instances of it; finalising the context also releases
// instances still in use. Calls that change these tables take the state's lock first. The state is
// a local static, so it is built on first use, and concurrent first calls are safe by the
// language's rules.
ajm_state& ajm() {
    static ajm_state state;
    return state;
}

// Handles run from 1 to 8 and index the table directly; the range test keeps 0 or 9 from reaching
// it. A free slot gives null as well.
ajm_context* ajm_context_of(ajm_state& s, u32 handle) {
    return handle >= 1 && handle <= kAjmContexts ? s.contexts[handle] : nullptr;
}

const atrac9_layer& ajm_atrac9(ajm_state& s) { return s.at9 != nullptr ? *s.at9 : atrac9_ffmpeg(); }

void ajm_use_atrac9_layer(const atrac9_layer* layer) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    // Only the pointer is kept, so the layer must outlive its use, and null brings back the FFmpeg
    // one. Handles are released through whichever layer is set at that time, so switch before any
    // ATRAC9 handle exists.
    s.at9 = layer;
}

bool ajm_trace() {
    // The budget is shared by every trace line of the library.
    static std::atomic<int> budget{[] {
        // The variable is read once, on the first call; a value starting with 1 allows 400 lines.
        const char* value = std::getenv("KW_AUDIO_TRACE");
        return value != nullptr && value[0] == '1' ? 400 : 0;
    }()};
    int left = budget.load();
    // A failed exchange reloads left, so racing threads each spend their own unit and the budget
    // stops at 0.
    while (left > 0 && !budget.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

void ajm_instance_release(ajm_state& s, ajm_instance& instance) {
    if (instance.at9_handle != nullptr) {
        ajm_atrac9(s).release(instance.at9_handle);
    }
    runtime_mp3_close(instance.mp3);
    // Zeroing also clears in_use, which makes the slot available to ajm_instance_create again.
    instance = {};
}

s32 ajm_initialize(s64 reserved, u32* out_context) {
    if (reserved != 0 || out_context == nullptr) {
        return kAjmBadArgument;
    }
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    u32 slot = 1;
    while (slot <= kAjmContexts && s.contexts[slot] != nullptr) {
        ++slot;
    }
    if (slot > kAjmContexts) {
        return kAjmNoSlot;
    }
    auto* context = new (std::nothrow) ajm_context{};
    if (context == nullptr) {
        return kAjmNoSlot;
    }
    // The handle is stored before the context enters the table, so a failed store leaves nothing
    // to undo but the allocation.
    if (!guest_store(out_context, slot)) {
        delete context;
        return kAjmBadArgument;
    }
    s.contexts[slot] = context;
    std::printf("Runtime: Ajm context initialized (ATRAC9 and MP3 via FFmpeg)\n");
    return 0;
}

s32 ajm_finalize(u32 handle) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    for (ajm_instance& instance : context->instances) {
        if (instance.in_use) {
            ajm_instance_release(s, instance);
        }
    }
    delete context;
    s.contexts[handle] = nullptr;
    return 0;
}

s32 ajm_module_register(u32 handle, u32 codec, s64 reserved) {
    if (reserved != 0 || codec >= kAjmCodecs) {
        return kAjmBadArgument;
    }
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    if (context->registered[codec] != 0) {
        return kAjmRegistered;
    }
    context->registered[codec] = 1;
    return 0;
}

s32 ajm_module_unregister(u32 handle, u32 codec) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    // The context is checked before the codec here, the reverse of registering, so a call with
    // both wrong gets a different error.
    if (codec >= kAjmCodecs) {
        return kAjmBadArgument;
    }
    if (context->registered[codec] == 0) {
        return kAjmNotRegistered;
    }
    context->registered[codec] = 0;
    return 0;
}

s32 ajm_instance_create(u32 handle, u32 codec, u64 flags, u32* out_id) {
    if (out_id == nullptr || codec >= kAjmCodecs) {
        return kAjmBadArgument;
    }
    if ((flags & 7) == 0) {
        return kAjmNoChannels;
    }
    if (codec > kAjmCodecAtrac9) {
        char line[96];
        std::snprintf(line, sizeof line, "STOP: Ajm codec %u (2=AAC) is not implemented\n", codec);
        runtime_stop(exit_status::stop, line);
    }
    if (ajm_trace()) {
        std::printf("Audio trace: Ajm instance create codec %u flags %#llx\n", codec,
                    static_cast<unsigned long long>(flags));
    }
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    if (context->registered[codec] == 0) {
        return kAjmNotRegistered;
    }
    u32 index = 1;
    while (index < kAjmInstances && context->instances[index].in_use) {
        ++index;
    }
    if (index >= kAjmInstances) {
        return kAjmNoSlot;
    }
    ajm_instance& instance = context->instances[index];
    instance = {};
    instance.in_use = true;
    instance.codec = codec;
    // Bits 7 to 9 hold the sample format, bit 10 the gapless loop and the upper half the codec
    // flags. For example, 0x481 gives format 1 (ajm_s32) with looping on.
    instance.sample_format = static_cast<u32>((flags >> 7) & 7);
    instance.gapless_loop = ((flags >> 10) & 1) != 0;
    instance.codec_flags = static_cast<u32>(flags >> 32);
    // The three-bit field can hold up to 7 but only 0 to 2 are formats. The slot is already marked
    // in use, so it is cleared before leaving.
    if (instance.sample_format > ajm_float) {
        instance = {};
        return kAjmBadArgument;
    }
    if (codec == kAjmCodecMp3) {
        instance.mp3 = runtime_mp3_open();
        if (instance.mp3 == nullptr) {
            instance = {};
            return kAjmNoSlot;
        }
        instance.ready = true;
    }
    // The index stays below 16384 and so fits in 14 bits, with the codec above it: index 3 of
    // codec 1 gives 16387.
    const u32 id = index | codec << 14;
    if (!guest_store(out_id, id)) {
        ajm_instance_release(s, instance);
        return kAjmBadArgument;
    }
    return 0;
}

s32 ajm_instance_destroy(u32 handle, u32 id) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    // The mask yields at most 16383, so the lookup stays inside the array; the codec bits of the
    // id are not compared.
    const u32 index = id & 0x3FFF;
    if (index == 0 || !context->instances[index].in_use) {
        return kAjmBadInstance;
    }
    ajm_instance_release(s, context->instances[index]);
    return 0;
}

u32 ajm_instance_codec(u32 id) { return (id >> 14) & 0x1F; }

s32 ajm_error_dump() { return 0; }

s32 ajm_memory_register(u32 handle) {
    // Read without the lock: a context pointer is written whole.
    ajm_state& s = ajm();
    return ajm_context_of(s, handle) != nullptr ? 0 : kAjmBadContext;
}

s32 ajm_mp3_parse_frame(const u8* data, u64 size, s32 parse_tags, mp3_frame_info* out) {
    mp3_frame_info info{};
    const u32 bytes = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(size);
    if (out == nullptr || runtime_mp3_parse(data, bytes, parse_tags, 1, &info) != 0 || !guest_store(out, info)) {
        return kAjmBadArgument;
    }
    return 0;
}
