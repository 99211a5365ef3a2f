// Handles, systems and racks: creation, lookup, the records the game asks
// for, and the voices' state.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "ngs2_state.h"

namespace {

// Keeps a list of systems, each owning a list of racks that each own an array of voices, and gives
// the game 64-bit handles instead of pointers. A handle carries a tag in its top byte, above a
// serial from one counter shared by systems and racks. Calls that receive a handle take the
// library lock and search the lists, so a handle of a destroyed object ends in an error code. The
// find helpers do not lock, so their callers must. Destruction unlinks the object, clears ports
// leading into its voices, then frees them. Rendering walks the same lists.
constexpr u64 kSystemTag = 0x01ull << 56, kRackTag = 0x02ull << 56, kVoiceTag = 0x03ull << 56;

struct rack_kind_row {
    u32 id;
    u32 kind;
};
// Several ids may share a kind: 0x1000 and 0x4001 both make sampler racks. An id missing here is
// refused by rack_query_size and rack_create.
constexpr rack_kind_row kRackKinds[] = {
    {0x1000, kind_sampler},   {0x4001, kind_sampler}, {0x2000, kind_submixer}, {0x4002, kind_submixer},
    {0x2001, kind_reverb},    {0x2002, kind_eq},      {0x3000, kind_mastering}, {0x4003, kind_mastering},
};

// Leaves *kind untouched when the id is unknown, so callers must check the result first.
bool kind_of(u32 rack_id, u32* kind) {
    for (const rack_kind_row& row : kRackKinds) {
        if (row.id == rack_id) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

struct rack_counts {
    u32 voices, ports, matrices;
};

// Decides the sizes for both rack_query_size and rack_create, so the size reported and the rack
// built agree for the same option. With no option a sampler rack gets 256 voices and other kinds
// get one.
rack_counts counts_of(u32 kind, const u8* option) {
    if (option == nullptr) {
        return {kind == kind_sampler ? 256u : 1u, 1, 1};
    }
    // The option starts with its own size in bytes. The last field read here ends at byte 48, so a
    // shorter option is not read further and yields one of each.
    if (ngs2_load<u64>(option) < 48) {
        return {1, 1, 1};
    }
    // Zero becomes 1 and large requests are cut: 0 voices gives 1, 5000 gives 4096. The voice cap
    // also keeps each index within the 16 bits a voice handle has for it.
    auto clamp = [](u32 value, u32 max) { return value == 0 ? 1 : (value > max ? max : value); };
    return {clamp(ngs2_load<u32>(option + 32), 4096), clamp(ngs2_load<u32>(option + 44), kNgs2Ports),
            clamp(ngs2_load<u32>(option + 40), kNgs2Matrices)};
}

// Reads 16 bytes whatever the name's length. The last byte is overwritten with the terminator, so
// at most 15 characters survive.
void copy_name(char* name, const u8* from) {
    std::memcpy(name, from, 16);
    name[15] = 0;
}

// Clears every port, in any system, that leads into the rack's voices:
// ports may name a voice of another system, which must not dangle.
void forget_voices(ngs2_state& s, const ngs2_rack* rack) {
    // The voices are one contiguous array, so a port leads into this rack exactly when its pointer
    // lies in the half-open range from first to last. The array must therefore still be allocated
    // when this runs.
    const ngs2_voice* first = rack->voices;
    const ngs2_voice* last = rack->voices + rack->voice_count;
    for (ngs2_system* sys = s.systems; sys != nullptr; sys = sys->next) {
        for (ngs2_rack* r = sys->racks; r != nullptr; r = r->next) {
            for (u32 i = 0; i < r->voice_count; ++i) {
                for (ngs2_port& p : r->voices[i].ports) {
                    if (p.destination >= first && p.destination < last) {
                        p.destination = nullptr;
                    }
                }
            }
        }
    }
}

// The voices come from calloc and no destructor runs for them, so their decoders have to be
// released by hand before the array goes. The caller has already unlinked the rack and cleared the
// ports leading to it.
void free_rack(ngs2_rack* rack) {
    for (u32 i = 0; i < rack->voice_count; ++i) {
        ngs2_voice_release(rack->voices[i]);
    }
    std::free(rack->voices);
    delete rack;
}

} // namespace

// Built on the first call and shared by the whole process. Returning the reference takes no lock;
// callers hold s.lock while they use the lists.
ngs2_state& ngs2_lib() {
    static ngs2_state state;
    return state;
}

bool ngs2_trace() {
    // The environment is read once, so later changes have no effect. Unset, empty, or anything
    // beginning with '0' means off, which includes "01".
    static const bool on = [] {
        const char* value = std::getenv("KW_NGS2_TRACE");
        return value != nullptr && value[0] != 0 && value[0] != '0';
    }();
    return on;
}

const atrac9_layer& ngs2_atrac9(ngs2_state& s) { return s.at9 != nullptr ? *s.at9 : atrac9_ffmpeg(); }

const char* ngs2_kind_name(u32 kind) {
    static const char* const names[] = {"sampler", "submixer", "reverb", "eq", "mastering"};
    return kind < 5 ? names[kind] : "?";
}

ngs2_system* ngs2_find_system(ngs2_state& s, u64 handle) {
    if ((handle >> 56) != 0x01) {
        return nullptr;
    }
    for (ngs2_system* sys = s.systems; sys != nullptr; sys = sys->next) {
        if (sys->handle == handle) {
            return sys;
        }
    }
    return nullptr;
}

namespace {
// Searches the racks of every system, since neither a rack handle nor a voice handle says which
// system it belongs to. The shared counter keeps serials from colliding between systems.
ngs2_rack* rack_with_serial(ngs2_state& s, u64 serial) {
    for (ngs2_system* sys = s.systems; sys != nullptr; sys = sys->next) {
        for (ngs2_rack* r = sys->racks; r != nullptr; r = r->next) {
            if ((r->handle & 0x00FFFFFFFFFFFFFFull) == serial) {
                return r;
            }
        }
    }
    return nullptr;
}
} // namespace

ngs2_rack* ngs2_find_rack(ngs2_state& s, u64 handle) {
    if ((handle >> 56) != 0x02) {
        return nullptr;
    }
    ngs2_rack* r = rack_with_serial(s, handle & 0x00FFFFFFFFFFFFFFull);
    return r != nullptr && r->handle == handle ? r : nullptr;
}

// Undoes the packing of ngs2_voice_init: bits 16 to 55 are the rack's serial and the low 16 the
// index. For 0x0300000000050003 that is voice 3 of the rack with serial 5. The index is checked
// against the rack's count before it is used.
ngs2_voice* ngs2_find_voice(ngs2_state& s, u64 handle) {
    if ((handle >> 56) != 0x03) {
        return nullptr;
    }
    ngs2_rack* r = rack_with_serial(s, (handle >> 16) & 0xFFFFFFFFFFull);
    const u32 index = static_cast<u32>(handle & 0xFFFF);
    return r != nullptr && index < r->voice_count ? &r->voices[index] : nullptr;
}

// Expects a zeroed voice and sets only the fields whose starting value is not zero or depends on
// the rack. The rack's handle and kind must already be set, because the voice's handle and channel
// count derive from them.
void ngs2_voice_init(ngs2_voice& v, ngs2_rack& rack, u32 index) {
    v.rack = &rack;
    v.index = index;
    v.handle = kVoiceTag | ((rack.handle & 0xFFFFFFFFFFull) << 16) | index;
    v.channels = rack.kind == kind_sampler ? 1 : 2;
    for (ngs2_port& p : v.ports) {
        // No destination, full volume, and matrix -1, which route treats as no matrix given and
        // answers with default levels.
        p = {nullptr, 1.0f, -1};
    }
    v.pitch = 1.0f;
}

void ngs2_voice_release(ngs2_voice& v) {
    if (v.play.decoder != nullptr) {
        // The decoder goes back through the layer recorded in the voice, not the one currently
        // selected, as use_atrac9_layer may have switched layers since. Clearing the pointer makes
        // a second release do nothing.
        v.play.layer->release(v.play.decoder);
        v.play.decoder = nullptr;
    }
}

void ngs2::use_atrac9_layer(const atrac9_layer* layer) {
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    // Only the pointer is kept, so the layer must outlive its use here. Null selects the FFmpeg
    // layer again, through ngs2_atrac9.
    s.at9 = layer;
}

s32 ngs2::system_query_size(const void*, void* out) {
    if (out == nullptr) {
        return ngs2_error::bad_record;
    }
    ngs2_put<u64>(static_cast<u8*>(out) + 8, 0x10000);
    return 0;
}

s32 ngs2::system_create(const void* option, const void* buffer_record, u64* out_handle) {
    if (out_handle == nullptr) {
        return ngs2_error::bad_output;
    }
    if (buffer_record == nullptr) {
        return ngs2_error::bad_record;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    ngs2_system* sys = new (std::nothrow) ngs2_system{};
    if (sys == nullptr) {
        return ngs2_error::no_memory;
    }
    sys->sample_rate = 48000;
    sys->grain = 256;
    const u8* o = static_cast<const u8*>(option);
    // 40 bytes cover the last field read, the rate at offset 36. A missing or shorter option
    // leaves the name empty and keeps 48000 Hz and 256 samples.
    if (o != nullptr && ngs2_load<u64>(o) >= 40) {
        copy_name(sys->name, o + 8);
        const u32 grain = ngs2_load<u32>(o + 32);
        // A grain out of range falls back to 256 instead of moving to the nearest bound: 2048
        // gives 256, not 1024.
        sys->grain = grain >= 64 && grain <= 1024 ? grain : 256;
        if (const u32 rate = ngs2_load<u32>(o + 36); rate != 0) {
            sys->sample_rate = rate;
        }
    }
    // The 64-byte record is kept only to be handed back by system_destroy and does not back any
    // allocation made here.
    std::memcpy(sys->record, buffer_record, 64);
    sys->handle = kSystemTag | s.next_serial++;
    sys->next = s.systems;
    s.systems = sys;
    *out_handle = sys->handle;
    std::printf("Runtime: Ngs2 system '%s' created: %u Hz, %u-sample grain\n", sys->name, sys->sample_rate,
                sys->grain);
    return 0;
}

s32 ngs2::system_destroy(u64 handle, void* out_buffer_record) {
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    for (ngs2_system** link = &s.systems; *link != nullptr; link = &(*link)->next) {
        ngs2_system* sys = *link;
        if (sys->handle != handle) {
            continue;
        }
        *link = sys->next;
        // The system is already off the list, so forget_voices visits only the other systems.
        // Ports between this system's own racks may keep old pointers, but nothing follows them
        // before their racks are freed too.
        while (ngs2_rack* r = sys->racks) {
            sys->racks = r->next;
            forget_voices(s, r);
            free_rack(r);
        }
        if (out_buffer_record != nullptr) {
            std::memcpy(out_buffer_record, sys->record, 64);
        }
        delete sys;
        return 0;
    }
    return ngs2_error::bad_system;
}

s32 ngs2::rack_query_size(u32 rack_id, const void* option, void* out) {
    u32 kind = 0;
    if (!kind_of(rack_id, &kind)) {
        return ngs2_error::bad_rack_id;
    }
    if (out == nullptr) {
        return ngs2_error::bad_record;
    }
    const rack_counts c = counts_of(kind, static_cast<const u8*>(option));
    // A sampler rack without an option gives (256 + 16) * 1024 = 278528 bytes.
    ngs2_put<u64>(static_cast<u8*>(out) + 8, (static_cast<u64>(c.voices) + 16) * 1024);
    return 0;
}

s32 ngs2::rack_create(u64 system, u32 rack_id, const void* option, const void* buffer_record, u64* out_handle) {
    u32 kind = 0;
    if (!kind_of(rack_id, &kind)) {
        return ngs2_error::bad_rack_id;
    }
    if (out_handle == nullptr) {
        return ngs2_error::bad_output;
    }
    if (buffer_record == nullptr) {
        return ngs2_error::bad_record;
    }
    const u8* o = static_cast<const u8*>(option);
    const rack_counts c = counts_of(kind, o);
    if (ngs2_trace() && o != nullptr) {
        std::printf("Ngs2 trace: rack 0x%x option:", rack_id);
        for (int i = 0; i < 48; ++i) {
            std::printf(" %08x", ngs2_load<u32>(o + 4 * i));
        }
        std::printf("\n");
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    ngs2_rack* rack = new (std::nothrow) ngs2_rack{};
    // Zeroed memory is the starting state of each field ngs2_voice_init leaves alone, such as
    // flags and the decoder pointer. Until the rack is linked in, every failure path must free
    // both allocations; delete and free accept null.
    ngs2_voice* voices = static_cast<ngs2_voice*>(std::calloc(c.voices, sizeof(ngs2_voice)));
    if (rack == nullptr || voices == nullptr) {
        delete rack;
        std::free(voices);
        return ngs2_error::no_memory;
    }
    ngs2_system* sys = ngs2_find_system(s, system);
    if (sys == nullptr) {
        delete rack;
        std::free(voices);
        return ngs2_error::bad_system;
    }
    rack->system = sys;
    rack->rack_id = rack_id;
    rack->kind = kind;
    rack->voice_count = c.voices;
    rack->port_count = c.ports;
    rack->matrix_count = c.matrices;
    if (o != nullptr && ngs2_load<u64>(o) >= 48) {
        copy_name(rack->name, o + 8);
    }
    std::memcpy(rack->record, buffer_record, 64);
    rack->voices = voices;
    // Must come before the loop below, which builds each voice's handle from this one.
    rack->handle = kRackTag | s.next_serial++;
    for (u32 i = 0; i < c.voices; ++i) {
        ngs2_voice_init(voices[i], *rack, i);
    }
    ngs2_rack** link = &sys->racks;
    // Keeps the list in ascending order of kind, with a new rack after those of equal kind: a
    // second submixer rack follows the first. Voices of one kind are thus rendered in the order
    // their racks were created.
    while (*link != nullptr && (*link)->kind <= kind) {
        link = &(*link)->next;
    }
    rack->next = *link;
    *link = rack;
    *out_handle = rack->handle;
    std::printf("Runtime: Ngs2 %s rack '%s' (0x%x): %u voices, %u ports, %u matrices\n", ngs2_kind_name(kind),
                rack->name, rack_id, c.voices, c.ports, c.matrices);
    return 0;
}

s32 ngs2::rack_destroy(u64 handle, void* out_buffer_record) {
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    ngs2_rack* rack = ngs2_find_rack(s, handle);
    if (rack == nullptr) {
        return ngs2_error::bad_rack;
    }
    ngs2_system* sys = rack->system;
    for (ngs2_rack** link = &sys->racks; *link != nullptr; link = &(*link)->next) {
        if (*link == rack) {
            *link = rack->next;
            break;
        }
    }
    // Has to run before free_rack, while ports elsewhere can still be compared with the voice
    // array. The rack's own ports are skipped, being unlinked already, and disappear with it.
    forget_voices(s, rack);
    if (out_buffer_record != nullptr) {
        std::memcpy(out_buffer_record, rack->record, 64);
    }
    free_rack(rack);
    return 0;
}

s32 ngs2::rack_info(u64 handle, void* out, u64 size) {
    if (out == nullptr || size < 168) {
        return ngs2_error::bad_output;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    const ngs2_rack* rack = ngs2_find_rack(s, handle);
    if (rack == nullptr) {
        return ngs2_error::bad_rack;
    }
    u8* o = static_cast<u8*>(out);
    // Clears at most 4096 bytes, so anything beyond that in a larger buffer stays as it was. Gaps
    // between the fields written below read as zero.
    std::memset(o, 0, size < 4096 ? size : 4096);
    std::memcpy(o, rack->name, 16);
    ngs2_put<u64>(o + 16, rack->handle);
    std::memcpy(o + 24, rack->record, 64);
    ngs2_put<u64>(o + 88, rack->system->handle);
    const u32 words[] = {rack->rack_id,     rack->kind,        static_cast<u32>(rack->handle), 64, 1024,
                         rack->voice_count, rack->voice_count, 1,                             rack->matrix_count,
                         rack->port_count};
    // Ten 32-bit words fill bytes 96 to 135.
    std::memcpy(o + 96, words, sizeof words);
    u32 set_up = 0;
    for (u32 i = 0; i < rack->voice_count; ++i) {
        set_up += rack->voices[i].flags & kNgs2SetUp;
    }
    ngs2_put<u32>(o + 160, set_up);
    return 0;
}

s32 ngs2::rack_voice(u64 rack_handle, u32 index, u64* out_handle) {
    if (out_handle == nullptr) {
        return ngs2_error::bad_output;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    const ngs2_rack* rack = ngs2_find_rack(s, rack_handle);
    // Failures are collected here instead of returned at once, so that the trace below shows them
    // as well. *out_handle is written only on success.
    s32 result = 0;
    if (rack == nullptr) {
        result = ngs2_error::bad_rack;
    } else if (index >= rack->voice_count) {
        result = ngs2_error::bad_voice_index;
    } else {
        *out_handle = rack->voices[index].handle;
    }
    if (ngs2_trace()) {
        std::printf("Ngs2 trace: rack %llx voice %u -> 0x%08x\n", static_cast<unsigned long long>(rack_handle),
                    index, static_cast<u32>(result));
    }
    return result;
}

s32 ngs2::voice_state(u64 handle, void* out, u64 size) {
    if (out == nullptr || size < 4) {
        return ngs2_error::bad_output;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    const ngs2_voice* v = ngs2_find_voice(s, handle);
    if (v == nullptr) {
        return ngs2_error::bad_voice;
    }
    u8* o = static_cast<u8*>(out);
    // The caller's size decides how much is filled in: flags from 4 bytes, the envelope level from
    // 8, and a sampler's progress from 48. Clearing stops at 256 bytes.
    std::memset(o, 0, size < 256 ? size : 256);
    ngs2_put<u32>(o, v->flags);
    if (size >= 8) {
        ngs2_put<float>(o + 4, v->env_enabled ? v->play.env_level : 1.0f);
    }
    if (v->rack->kind == kind_sampler && size >= 48) {
        ngs2_put<u64>(o + 16, v->play.samples_played);
        ngs2_put<u64>(o + 24, v->play.bytes_consumed);
        // The current block can equal block_count once the last one is done; the user data is then
        // 0 rather than a read past the queued blocks.
        ngs2_put<u64>(o + 32, v->play.block < v->block_count ? v->blocks[v->play.block].user_data : 0);
        ngs2_put<u64>(o + 40, v->data_base);
    }
    if (ngs2_trace() && v->streaming) {
        // Repeated polls of one unchanged voice print only every 64th time. The state remembers
        // just the last voice polled, so two streaming voices polled in turn print on each poll.
        const bool changed = s.polled_voice != handle || s.polled_flags != v->flags;
        if (changed || s.polls % 64 == 0) {
            std::printf("Ngs2 trace: voice %llx state polled (size %llu): flags 0x%x, %llu samples, %llu bytes, "
                        "block %u of %u\n",
                        static_cast<unsigned long long>(handle), static_cast<unsigned long long>(size), v->flags,
                        static_cast<unsigned long long>(v->play.samples_played),
                        static_cast<unsigned long long>(v->play.bytes_consumed), v->play.block, v->block_count);
        }
        s.polled_voice = handle;
        s.polled_flags = v->flags;
        ++s.polls;
    }
    return 0;
}
