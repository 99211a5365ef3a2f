// RIFF/WAVE images, in memory or read from a file, turned into waveform
// information: format, where the data lies, loop points and the blocks a
// sampler voice plays. Every read stays inside the image.
#include <cstdio>
#include <memory>
#include <new>

#include "guest_files.h"
#include "ngs2_state.h"

namespace {

// Walks the chunks of a wave image into a wave_scan, then works out sizes, sample counts and up to
// three play blocks from it. parse_data and parse_file both end in parse_waveform, which runs scan
// before it computes anything, because chunks may come in different orders. Both hold the state's
// lock meanwhile, since an ATRAC9 format is measured with a decoder from the shared layer. A file
// is judged by its first 64 KiB alone, so its data chunk may reach past the bytes in hand.
constexpr u32 kFileReadLimit = 65536;

bool tag_is(const u8* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// What the chunks said, before any cross-checking. superframe is in bytes; frame_samples, delay
// and the loop points are in samples, and loop_end is the last sample inside the loop.
struct wave_scan {
    bool have_fmt = false, have_data = false, atrac9 = false;
    u32 type = 0, channels = 0, rate = 0, block_align = 0, config = 0;
    u32 superframe = 0, frames_per_superframe = 0, frame_samples = 0;
    bool have_fact = false;
    u32 fact_samples = 0, delay = 0;
    bool have_loop = false;
    u32 loop_start = 0, loop_end = 0;
    u32 data_offset = 0, data_size = 0;
};

// WAVE stores 8-bit PCM unsigned, hence U8. On an unsupported pair *type is left as it was.
s32 pcm_type(u32 tag, u32 bits, u32* type) {
    if (tag == 3 && bits == 32) {
        *type = kNgs2Float;
        return 0;
    }
    if (tag == 1) {
        switch (bits) {
        case 8: *type = kNgs2U8; return 0;
        case 16: *type = kNgs2S16; return 0;
        case 24: *type = kNgs2S24; return 0;
        case 32: *type = kNgs2S32; return 0;
        default: break;
        }
    }
    return ngs2_error::unsupported_wave;
}

// Opens a temporary decoder just to ask the codec for its frame sizes; w changes only on success.
s32 atrac9_format(wave_scan& w, u32 config) {
    const atrac9_layer& layer = ngs2_atrac9(ngs2_lib());
    atrac9_decoder* d = layer.get_handle();
    if (d == nullptr) {
        return ngs2_error::bad_format;
    }
    atrac9_codec_info info{};
    const bool ok = layer.init(d, config) == 0 && layer.codec_info(d, &info) == 0;
    // Released before the result is tested, so a rejected config does not leak the decoder.
    layer.release(d);
    // parse_waveform divides by frames_per_superframe, so zero must be refused here.
    if (!ok || info.frames_per_superframe == 0) {
        return ngs2_error::bad_format;
    }
    w.atrac9 = true;
    w.type = kNgs2Atrac9;
    w.config = config;
    w.superframe = info.superframe_size;
    w.frames_per_superframe = info.frames_per_superframe;
    w.frame_samples = info.frame_samples;
    return 0;
}

s32 read_fmt(wave_scan& w, const u8* c, u32 declared, u64 available) {
    // Not an error here: have_fmt stays false, and parse_waveform reports bad_wave if no usable
    // fmt chunk follows.
    if (declared < 16 || available < 16) {
        return 0;
    }
    u32 tag = ngs2_load<u16>(c);
    w.channels = ngs2_load<u16>(c + 2);
    w.rate = ngs2_load<u32>(c + 4);
    w.block_align = ngs2_load<u16>(c + 12);
    const u32 bits = ngs2_load<u16>(c + 14);
    w.have_fmt = true;
    w.atrac9 = false;
    w.config = 0;
    // The extensible form keeps its real format in a GUID at byte 24. ATRAC9 is told by the first
    // two bytes, with its config at 44 to 47, hence the 48 bytes; otherwise those two bytes are
    // the plain format tag.
    if (tag == 0xFFFE) {
        if (declared >= 48 && available >= 48 && c[24] == 0xD2 && c[25] == 0x42) {
            return atrac9_format(w, ngs2_load<u32>(c + 44));
        }
        if (declared < 26 || available < 26) {
            return ngs2_error::unsupported_wave;
        }
        tag = ngs2_load<u16>(c + 24);
    }
    return pcm_type(tag, bits, &w.type);
}

// Returns 0 even when fmt or data is absent; the caller checks the have_ flags. When a chunk kind
// repeats, later values replace earlier ones.
s32 scan(const u8* image, u64 size, bool from_file, wave_scan& w) {
    if (size < 20 || !tag_is(image, "RIFF") || !tag_is(image + 8, "WAVE")) {
        return ngs2_error::bad_wave;
    }
    for (u64 at = 12; at + 8 <= size;) {
        const u8* id = image + at;
        const u32 declared = ngs2_load<u32>(image + at + 4);
        const u64 data = at + 8;
        const u64 available = size - data;
        const u8* c = image + data;
        if (tag_is(id, "fmt ")) {
            if (const s32 r = read_fmt(w, c, declared, available); r != 0) {
                return r;
            }
        } else if (tag_is(id, "fact")) {
            if (declared >= 8 && available >= 8) {
                w.have_fact = true;
                w.fact_samples = ngs2_load<u32>(c);
                if (declared >= 12 && available >= 12) {
                    w.delay = ngs2_load<u32>(c + 4);
                }
            }
        } else if (tag_is(id, "smpl")) {
            // Byte 28 counts the loops, and the first one ends at byte 60. Only that first loop is
            // used, and one whose end precedes its start is ignored.
            if (declared >= 60 && available >= 60 && ngs2_load<u32>(c + 28) != 0) {
                const u32 start = ngs2_load<u32>(c + 44), end = ngs2_load<u32>(c + 48);
                if (end >= start) {
                    w.have_loop = true;
                    w.loop_start = start;
                    w.loop_end = end;
                }
            }
        } else if (tag_is(id, "data") && data <= 0xFFFFFFFFull) {
            w.have_data = true;
            w.data_offset = static_cast<u32>(data);
            // In memory a data chunk is cut to the bytes present. From a file the declared size
            // stands: 1,000,000 bytes declared at offset 44 stay 1,000,000, though the buffer
            // holds only 65,492 of them.
            w.data_size = !from_file && declared > available ? static_cast<u32>(available) : declared;
        }
        // Chunks are padded to even length, so 5 declared bytes advance 6. The 64-bit sum keeps a
        // size near 4 GiB from wrapping back into the image.
        at = data + ((static_cast<u64>(declared) + 1) & ~1ull);
    }
    return 0;
}

} // namespace

// Gives 0 for ATRAC9 and unknown types. decode_pcm divides by a frame size built from this, so a
// PCM voice needs a type with a nonzero result.
u32 ngs2::bytes_per_sample(u32 type) {
    switch (type) {
    case kNgs2S8:
    case kNgs2U8: return 1;
    case kNgs2S16:
    case kNgs2S16BE: return 2;
    case kNgs2S24: return 3;
    case kNgs2S32:
    case kNgs2Float: return 4;
    default: return 0;
    }
}

// Eight channels is what the playback buffers are sized for, and the rate limits help bound the
// resampling ratio in render_block.
bool ngs2::format_supported(const ngs2_waveform_format& f) {
    return f.channels >= 1 && f.channels <= 8 && f.sample_rate >= 1000 && f.sample_rate <= 192000 &&
           (f.type == kNgs2Atrac9 || bytes_per_sample(f.type) != 0);
}

namespace {

// Covers samples a up to but not including b, in whole units of the data: a superframe for ATRAC9,
// one sample frame for PCM. The surplus at the front becomes skip.
ngs2_waveform_block make_block(const ngs2_waveform_info& info, u32 a, u32 b, u32 repeats) {
    const u64 e = info.unit_samples == 0 ? 1 : info.unit_samples;
    const u64 u = info.unit_size;
    const u64 d = info.delay;
    u64 g = (a + d) / e, h = (a + d) % e;
    // block_start gives each ATRAC9 block a fresh decoder, so the block begins one superframe
    // early and skips its output. With 1024-sample units, delay 256 and a = 2000, position 2256 is
    // unit 2, sample 208; it becomes unit 1 with skip 1232.
    if (info.format.type == kNgs2Atrac9 && a + d >= e) {
        g -= 1;
        h += e;
    }
    // Rounds up so the unit holding the last sample is included: with the same numbers and b =
    // 3000, end_unit is 4 and the block spans three units.
    const u64 end_unit = (b + d + e - 1) / e;
    u64 size = (end_unit - g) * u;
    if (g * u + size > info.data_size) {
        size = info.data_size > g * u ? info.data_size - g * u : 0;
    }
    ngs2_waveform_block block{};
    block.offset = static_cast<u32>(info.data_offset + g * u);
    block.size = static_cast<u32>(size);
    block.repeats = repeats;
    block.skip = static_cast<u32>(h);
    block.samples = b - a;
    return block;
}

s32 parse_waveform(const u8* image, u64 size, bool from_file, ngs2_waveform_info* out) {
    wave_scan w;
    if (const s32 r = scan(image, size, from_file, w); r != 0) {
        return r;
    }
    // Built locally and copied at the end, so a failed parse leaves *out untouched.
    ngs2_waveform_info info{};
    info.unit_size = w.atrac9 ? w.superframe : w.block_align;
    // unit_size is also the divisor for the sample counts below, so this check must come first.
    if (!w.have_fmt || !w.have_data || info.unit_size == 0) {
        return ngs2_error::bad_wave;
    }
    info.format = {w.type, w.channels, w.rate, w.config, {0, 0}};
    info.data_offset = w.data_offset;
    info.data_size = w.data_size;
    info.unit_samples = w.atrac9 ? w.frame_samples * w.frames_per_superframe : 1;
    info.one = 1;
    info.frame_size = w.atrac9 ? w.superframe / w.frames_per_superframe : w.block_align;
    info.frame_samples = w.atrac9 ? w.frame_samples : 1;
    info.delay = w.delay;
    u64 samples = 0;
    if (!w.atrac9) {
        samples = w.data_size / w.block_align;
    } else if (w.have_fact) {
        samples = w.fact_samples;
    } else {
        // Without a fact chunk, whole superframes are counted and the delay taken off: 20
        // superframes of 1024 samples with delay 256 give 20,224.
        const u64 all = static_cast<u64>(w.data_size / w.superframe) * info.unit_samples;
        samples = all > w.delay ? all - w.delay : 0;
    }
    const u32 total = static_cast<u32>(samples);
    info.total_samples = total;
    const u32 last = total == 0 ? 0 : total - 1;
    if (!w.have_loop) {
        info.loop_start = 0;
        info.loop_end = last;
        info.blocks[0] = make_block(info, 0, total, 0);
        info.block_count = 1;
    } else {
        u32 start = w.loop_start, end = w.loop_end;
        if (end >= total) {
            end = last;
        }
        info.loop_start = start;
        info.loop_end = end;
        // A loop of one sample or less plays as a single unlooped block, though the loop points
        // are still reported.
        if (start >= end) {
            info.blocks[0] = make_block(info, 0, total, 0);
            info.block_count = 1;
        } else {
            if (start > 0) {
                info.blocks[info.block_count++] = make_block(info, 0, start, 0);
            }
            // The inclusive end becomes exclusive. With 1000 samples and loop 200 to 799, the
            // blocks are 0-200, 200-800 endless and 800-1000; the sampler reaches the last one
            // only once end_loop is set.
            info.blocks[info.block_count++] = make_block(info, start, end + 1, kNgs2Endless);
            if (end + 1 < total) {
                info.blocks[info.block_count++] = make_block(info, end + 1, total, 0);
            }
        }
    }
    if (w.atrac9 && info.blocks[0].offset == info.data_offset) {
        info.blocks[0].skip = info.delay;
    }
    std::memcpy(out, &info, sizeof info);
    if (ngs2_trace()) {
        std::printf("Ngs2 trace: waveform type 0x%x %u ch %u Hz, %u samples, delay %u, loop %u-%u, %u blocks\n",
                    info.format.type, info.format.channels, info.format.sample_rate, info.total_samples, info.delay,
                    info.loop_start, info.loop_end, info.block_count);
    }
    return 0;
}

} // namespace

s32 ngs2::parse_data(const void* data, u64 size, ngs2_waveform_info* out) {
    if (data == nullptr || out == nullptr) {
        return ngs2_error::bad_output;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    return parse_waveform(static_cast<const u8*>(data), size, false, out);
}

// The image starts at offset within the file, so the data and block offsets returned count from
// there, not from the file's start.
s32 ngs2::parse_file(const char* path, s64 offset, ngs2_waveform_info* out) {
    if (path == nullptr || out == nullptr) {
        return ngs2_error::bad_output;
    }
    const int fd = runtime_file_open(path, 0, 0);
    if (fd < 0) {
        return ngs2_error::bad_wave;
    }
    std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kFileReadLimit]);
    // A failed allocation becomes -1, so the file is still closed and the length check below
    // rejects it before the cast to unsigned.
    const s64 got = buffer ? runtime_file_pread(fd, buffer.get(), kFileReadLimit, offset) : -1;
    runtime_file_close(fd);
    if (got < 12) {
        return ngs2_error::bad_wave;
    }
    ngs2_state& s = ngs2_lib();
    const std::lock_guard hold(s.lock);
    return parse_waveform(buffer.get(), static_cast<u64>(got), true, out);
}
