// The parameter-chain interpreter: blocks that set a voice's ports,
// matrices, events and callback, and those read by the voice's kind
// (waveforms and their blocks, pitch, envelope, channels, mastering levels
// and limiter).
#include <cstdio>
#include <iterator>

#include "ngs2_state.h"

namespace {

// Links are relative and may point backwards, so a chain can loop on itself; this bound ends it.
constexpr u32 kMaxChainBlocks = 256;

// Rewinds playback to the first block and clears the sample history, leaving format, blocks and
// pitch alone. With an envelope the level starts at 0 and climbs from there; without one it is
// fixed at 1.
void restart(ngs2_voice& v) {
    ngs2_playback& p = v.play;
    p.block = 0;
    p.repeat = 0;
    p.end_loop = false;
    p.ended = false;
    p.decoded_frames = p.decoded_read = 0;
    p.samples_played = p.bytes_consumed = 0;
    std::memset(p.previous, 0, sizeof p.previous);
    std::memset(p.current, 0, sizeof p.current);
    p.position = 1.0;
    p.env_index = 0;
    p.env_samples = 0;
    p.env_level = p.env_start = v.env_enabled ? 0.0f : 1.0f;
    p.releasing = false;
}

s32 event(ngs2_state& s, ngs2_voice& v, u32 number) {
    const bool sampler = v.rack->kind == kind_sampler;
    switch (number) {
    case 0:
        v.flags = kNgs2SetUp | kNgs2Playing;
        if (sampler) {
            restart(v);
            // An unsupported format leaves the voice not playing, so later blocks cannot start it.
            // A voice with no blocks yet is marked both playing and waiting, the pair set_blocks
            // looks for to start it when data arrives.
            if (!ngs2::format_supported(v.format)) {
                v.flags = kNgs2Waiting;
            } else if (v.block_count == 0) {
                v.flags = kNgs2SetUp | kNgs2Playing | kNgs2Waiting;
            } else {
                sampler_start(s, v);
            }
        }
        return 0;
    case 1:
        // With release points the voice goes on playing while it fades; without them it stops at
        // once. With 3 leading points, a voice at index 1 jumps to index 3, the first release
        // point, and fades from its present level. A voice already past that index carries on, and
        // a repeated release changes nothing.
        if (sampler && (v.flags & kNgs2Playing) && v.env_enabled && v.env_release > 0) {
            ngs2_playback& p = v.play;
            if (!p.releasing) {
                p.releasing = true;
                if (p.env_index <= v.env_leading) {
                    p.env_start = p.env_level;
                    p.env_index = v.env_leading;
                    p.env_samples = 0;
                }
            }
        } else {
            v.flags = 0;
        }
        return 0;
    case 2:
    case 3:
        v.flags = 0;
        return 0;
    case 4:
        // Playing stays set during a pause, so resuming only has to clear the paused flag. Pausing
        // a stopped voice does nothing.
        if (v.flags & kNgs2Playing) {
            v.flags |= kNgs2Paused;
        }
        return 0;
    case 5:
        v.flags &= ~kNgs2Paused;
        return 0;
    default:
        return ngs2_error::bad_event;
    }
}

void trace_blocks(const ngs2_voice& v, u32 flags, u32 count, const ngs2_waveform_block* blocks) {
    // Runs before the blocks are applied, so the playing block and count printed are those from
    // before the change.
    for (u32 i = 0; i < count && i < 4; ++i) {
        const ngs2_waveform_block& b = blocks[i];
        std::printf("Ngs2 trace: voice %llx blocks flags %u: block %u offset %u size %u repeats %u skip %u "
                    "samples %u (playing block %u of %u)\n",
                    static_cast<unsigned long long>(v.handle), flags, i, b.offset, b.size, b.repeats, b.skip,
                    b.samples, v.play.block, v.block_count);
    }
}

void set_blocks(ngs2_state& s, ngs2_voice& v, const u8* data) {
    // The data holds an address, flags, a count and a pointer to the blocks; with a null pointer
    // the blocks follow inline at byte 24. Flag bit 0 says more data will follow, bit 1 asks to
    // append. Blocks beyond kNgs2MaxBlocks are cut off.
    const u64 address = ngs2_load<u64>(data);
    const u32 flags = ngs2_load<u32>(data + 8);
    const u32 count = ngs2_load<u32>(data + 12);
    const u64 where = ngs2_load<u64>(data + 16);
    const auto* blocks = where != 0 ? reinterpret_cast<const u8*>(where) : data + 24;
    const u32 n = count < kNgs2MaxBlocks ? count : kNgs2MaxBlocks;
    ngs2_waveform_block incoming[kNgs2MaxBlocks];
    std::memcpy(incoming, blocks, n * sizeof(ngs2_waveform_block));
    if (ngs2_trace() && count != 0) {
        trace_blocks(v, flags, n, incoming);
    }
    ngs2_playback& p = v.play;
    // Appending needs a voice that was set up as streaming and still has a base and blocks;
    // otherwise the new blocks replace the old ones.
    const bool append = (flags & 2) && v.streaming && v.data_base != 0 && v.block_count != 0;
    if (!append) {
        v.streaming = flags & 1;
        v.final_block = false;
        v.data_base = address;
        v.block_count = n;
        std::memcpy(v.blocks, incoming, n * sizeof(ngs2_waveform_block));
        if ((v.flags & kNgs2Playing) && (v.flags & kNgs2Waiting) && v.block_count != 0) {
            sampler_start(s, v);
        }
        return;
    }
    // Finished blocks are dropped to make room. With 4 blocks and block 3 playing, one is kept and
    // p.block becomes 0, still naming the same block.
    const u32 played = p.block < v.block_count ? p.block : v.block_count;
    std::memmove(v.blocks, v.blocks + played, (v.block_count - played) * sizeof(ngs2_waveform_block));
    v.block_count -= played;
    p.block -= played;
    for (u32 i = 0; i < n; ++i) {
        // A voice has one data base, so offsets are rewritten against it: base 0x10000, address
        // 0x18000 and offset 0x100 give 0x8100. A block that starts before the base, ends beyond
        // 32 bits or finds the list full is skipped and counted, while the others are still added.
        const s64 rebased = static_cast<s64>(incoming[i].offset) + static_cast<s64>(address - v.data_base);
        if (rebased < 0 || static_cast<u64>(rebased) + incoming[i].size > 0xFFFFFFFFull ||
            v.block_count == kNgs2MaxBlocks) {
            ++s.decode_errors;
            continue;
        }
        v.blocks[v.block_count] = incoming[i];
        v.blocks[v.block_count].offset = static_cast<u32>(rebased);
        ++v.block_count;
    }
    v.final_block = !(flags & 1);
    // Wakes a voice that ran out of data. The read position moves to the current block only if no
    // earlier bytes are left or pending, since those must be played first.
    if (p.waiting || (v.flags & kNgs2Waiting)) {
        if (p.block < v.block_count && p.bytes_left == 0 && p.pending == 0) {
            p.read = v.data_base + v.blocks[p.block].offset;
            p.bytes_left = v.blocks[p.block].size;
        }
        p.waiting = false;
        v.flags &= ~kNgs2Waiting;
    }
}

void set_envelope(ngs2_voice& v, const u8* data) {
    const u32 points = ngs2_load<u32>(data);
    const u32 release = ngs2_load<u32>(data + 4);
    const u64 address = ngs2_load<u64>(data + 8);
    // Summed in 64 bits so that huge counts cannot wrap round to a small total. The leading points
    // come first in the array and the release points follow, which is why a release starts at
    // index env_leading.
    const u64 sum = static_cast<u64>(points) + release;
    if (address == 0 || sum < 1 || sum > kNgs2EnvelopePoints) {
        v.env_enabled = false;
        return;
    }
    std::memcpy(v.envelope, reinterpret_cast<const void*>(address), sum * sizeof(ngs2_envelope_point));
    v.env_leading = points;
    v.env_release = release;
    v.env_enabled = true;
}

// The blocks read by the voice's kind; false when the id has no effect.
bool kind_block(ngs2_state& s, ngs2_voice& v, u32 id, u32 size, const u8* data, s32* error) {
    // Returning true means the id was recognised, even when *error is set; false makes apply()
    // report it as having no effect. A sampler looks at the low 16 bits of the id only.
    const ngs2_rack& rack = *v.rack;
    if (rack.kind == kind_sampler) {
        switch (id & 0xFFFF) {
        case 0: {
            ngs2_waveform_format f = ngs2_load<ngs2_waveform_format>(data);
            if (!ngs2::format_supported(f)) {
                std::printf("Runtime: Ngs2 waveform type 0x%x, %u channels, %u Hz is not supported\n", f.type,
                            f.channels, f.sample_rate);
                *error = ngs2_error::bad_format;
                return true;
            }
            // A new format discards the blocks and the base, so the game has to send the format
            // before its blocks.
            v.format = f;
            v.flags |= kNgs2SetUp;
            v.channels = f.channels;
            v.block_count = 0;
            v.data_base = 0;
            return true;
        }
        case 1:
            set_blocks(s, v, data);
            return true;
        case 2: {
            const u64 old_address = ngs2_load<u64>(data);
            const u64 new_address = ngs2_load<u64>(data + 8);
            // The waveform has moved in memory: the base and the live position shift by the same
            // distance, so playback goes on at the same spot. Moving 0x1000 to 0x5000 takes a read
            // position of 0x1200 to 0x5200. Unsigned wrap-around makes moves to lower addresses
            // work too.
            if (old_address == v.data_base) {
                (v.play.pending != 0 ? v.play.pending : v.play.read) += new_address - old_address;
                v.data_base = new_address;
            }
            return true;
        }
        case 3:
            return true;
        case 4:
            v.play.end_loop = true;
            return true;
        case 5: {
            const float ratio = ngs2_load<float>(data);
            // Zero, negative, NaN and ratios of 16 or more fall back to normal pitch.
            v.pitch = ratio > 0.0f && ratio < 16.0f ? ratio : 1.0f;
            return true;
        }
        case 6:
            set_envelope(v, data);
            return true;
        default:
            return false;
        }
    }
    // The rack's id in the upper half marks its set-up block: 0x2000 for a submixer gives
    // 0x20000000. Channel counts outside 1 to 8 become 2.
    if (id == rack.rack_id << 16) {
        const u32 channels = ngs2_load<u32>(data);
        v.channels = channels >= 1 && channels <= 8 ? channels : 2;
        v.flags |= kNgs2SetUp;
        return true;
    }
    if (rack.kind != kind_mastering) {
        return false;
    }
    // size includes the 8-byte header, so 24 guarantees the 16 data bytes read here. Too many
    // levels clear the list, whereas a matrix in apply() is cut to the limit.
    if (id == 0x30000001 && size >= 24) {
        const u32 count = ngs2_load<u32>(data + 4);
        const u64 address = ngs2_load<u64>(data + 8);
        if (address == 0 || count > kNgs2MatrixLevels) {
            v.out_level_count = 0;
        } else {
            std::memcpy(v.out_levels, reinterpret_cast<const void*>(address), count * sizeof(float));
            v.out_level_count = count;
        }
        return true;
    }
    if (id == 0x30000003 && size >= 16) {
        const u32 enable = ngs2_load<u32>(data);
        const float threshold = ngs2_load<float>(data + 4);
        // A disabled limiter and a threshold outside (0, 1] are both stored as 0.
        v.threshold = enable != 0 && threshold > 0.0f && threshold <= 1.0f ? threshold : 0.0f;
        return true;
    }
    if (id == 0x30000005) {
        v.buffer_index = ngs2_load<u32>(data);
        return true;
    }
    return false;
}

s32 apply(ngs2_state& s, ngs2_voice& v, u32 id, u32 size, const u8* data) {
    const ngs2_rack& rack = *v.rack;
    switch (id) {
    case 1: {
        const u32 matrix = ngs2_load<u32>(data);
        if (matrix >= rack.matrix_count) {
            return ngs2_error::bad_matrix;
        }
        const u32 count = ngs2_load<u32>(data + 4);
        const u64 address = ngs2_load<u64>(data + 8);
        ngs2_matrix& m = v.matrices[matrix];
        // A null address empties the matrix; a larger count is cut to the levels the array can
        // hold.
        m.count = address == 0 ? 0 : (count < kNgs2MatrixLevels ? count : kNgs2MatrixLevels);
        if (m.count != 0) {
            std::memcpy(m.levels, reinterpret_cast<const void*>(address), m.count * sizeof(float));
        }
        return 0;
    }
    case 2:
    case 3:
    case 5: {
        const u32 port = ngs2_load<u32>(data);
        if (port >= rack.port_count) {
            return ngs2_error::bad_port;
        }
        ngs2_port& p = v.ports[port];
        if (id == 2) {
            p.volume = ngs2_load<float>(data + 4);
        } else if (id == 3) {
            p.matrix = ngs2_load<s32>(data + 4);
        } else {
            const u64 destination = ngs2_load<u64>(data + 8);
            if (destination == 0) {
                p.destination = nullptr;
                return 0;
            }
            ngs2_voice* d = ngs2_find_voice(s, destination);
            if (d == nullptr) {
                return ngs2_error::bad_voice;
            }
            // A port aimed at a sampler is left unconnected, yet the call succeeds; only an
            // unknown voice is an error.
            p.destination = d->rack->kind == kind_sampler ? nullptr : d;
        }
        return 0;
    }
    case 4:
        return 0;
    case 6:
        return event(s, v, ngs2_load<u32>(data));
    case 7:
        v.callback = ngs2_load<u64>(data);
        v.callback_user = ngs2_load<u64>(data + 8);
        v.callback_flags = ngs2_load<u32>(data + 16);
        return 0;
    default: {
        s32 error = 0;
        if (!kind_block(s, v, id, size, data, &error)) {
            ngs2_no_effect(s, v, id);
        }
        return error;
    }
    }
}

} // namespace

void ngs2_no_effect(ngs2_state& s, const ngs2_voice& v, u32 id) {
    // Each id is printed once, whatever kind of voice sent it first. When the list is full, new
    // ids go unreported, which bounds the output.
    for (u32 i = 0; i < s.silent_count; ++i) {
        if (s.silent_ids[i] == id) {
            return;
        }
    }
    if (s.silent_count == std::size(s.silent_ids)) {
        return;
    }
    s.silent_ids[s.silent_count++] = id;
    std::printf("Runtime: Ngs2 %s parameter 0x%08x has no effect here\n", ngs2_kind_name(v.rack->kind), id);
}

s32 ngs2::voice_control(u64 handle, const void* chain) {
    ngs2_state& s = ngs2_lib();
    // Held for the whole chain; apply() and the functions below it rely on this and take no lock
    // themselves.
    const std::lock_guard hold(s.lock);
    ngs2_voice* v = ngs2_find_voice(s, handle);
    if (v == nullptr) {
        return ngs2_error::bad_voice;
    }
    s32 first_error = 0;
    const u8* block = static_cast<const u8*>(chain);
    for (u32 n = 0; block != nullptr && n < kMaxChainBlocks; ++n) {
        // A block starts with its size in 16 bits, the signed distance to the next block in 16 and
        // its id in 32; data begins at byte 8.
        const u16 size = ngs2_load<u16>(block);
        const s16 next = ngs2_load<s16>(block + 2);
        const u32 id = ngs2_load<u32>(block + 4);
        if (ngs2_trace()) {
            std::printf("Ngs2 trace: voice %llx (%s %u) param 0x%08x size %u", static_cast<unsigned long long>(handle),
                        ngs2_kind_name(v->rack->kind), v->index, id, size);
            const u32 words = size > 8 ? (size - 8u) / 4 : 0;
            for (u32 i = 0; i < words && i < 10; ++i) {
                std::printf(" %08x", ngs2_load<u32>(block + 8 + 4 * i));
            }
            std::printf("\n");
        }
        const s32 r = apply(s, *v, id, size, block + 8);
        // A failing block does not stop the chain: later blocks still take effect, and the first
        // error is what the game gets back.
        if (r != 0 && first_error == 0) {
            first_error = r;
        }
        if (next == 0) {
            break;
        }
        block += next;
    }
    return first_error;
}
