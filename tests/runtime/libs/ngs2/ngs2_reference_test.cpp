// Renders of PCM sampler voices into a mastering voice, compared bit for
// bit with a model written here that follows the rendering rules one frame
// at a time: the source frames fetched as the position passes 1.0, the
// interpolation at that position, the envelope's ramps, the level tables of
// the ports and the mastering matrix, and the limiter's gain frame by frame.
// The library may work in blocks and vectors, but every sample must come
// out as the frame-by-frame arithmetic gives it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ngs2_fixture.h"

namespace {

using namespace ngs2test;

constexpr u32 kEnvelope = 0x10000006;

// The library gets the address of an array of these, so the 12-byte layout is part of the
// interface. The model reads the duration and target.
struct env_point {
    u32 unused;
    u32 duration;
    float target;
};

// One scene, from which Model and Library both build themselves. kRows fills it by position, so a
// field moved or inserted here shifts the values in every row.
struct row {
    const char* name;
    u32 system_rate, grain;
    u32 type, channels, rate;
    float pitch;
    u32 voices;
    u32 frames;      // source frames of each voice's one block
    bool endless;    // the block repeats for ever
    bool envelope;   // a ramp, a hold and a release
    int release_at;  // the render before which the release event is sent; -1 none
    u32 master_channels, buffer_channels, buffer_format;
    float volume;    // port volume
    bool matrix;     // the port's level matrix
    bool out_levels; // the mastering voice's own levels
    float threshold; // limiter; 0 off
    float loudness;  // float sources' peak
};

// The first four points lead in and the last is the release. The level climbs to 1.0 over 37
// frames, jumps to 0.5 in no time, reaches 0.8 after 50 more and 0.3 after 9, then holds there
// until a release takes it to 0 over 61. The lead-in lasts 96 frames, so it ends inside the first
// grain of 256.
const env_point kPoints[] = {{0, 37, 1.0f}, {0, 0, 0.5f}, {0, 50, 0.8f}, {0, 9, 0.3f}, {0, 61, 0.0f}};
constexpr u32 kLeading = 4, kRelease = 1;

// The source samples of voice n, as stored in its waveform.
std::vector<u8> source_bytes(const row& r, u32 n) {
    // Both sides call this for the same row and voice, so it has to be deterministic.
    const u32 samples = r.frames * r.channels;
    const u32 bps = ngs2::bytes_per_sample(r.type);
    std::vector<u8> b(static_cast<std::size_t>(samples) * bps);
    // A different seed for each voice, so that voices mixed up or played twice change the sum. The
    // arithmetic is unsigned and wraps modulo 2^32.
    u32 x = 0x9E3779B9u * (n + 1);
    for (u32 i = 0; i < samples; ++i) {
        x = x * 1664525u + 1013904223u;
        u8* at = b.data() + static_cast<std::size_t>(i) * bps;
        if (r.type == kNgs2Float) {
            // The top 24 bits fit a float exactly. Divided by 2^23 and shifted by one they cover
            // -1 up to just under 1: a value of 12582912 gives 0.5, and a loudness of 2 makes that
            // 1.0, enough to drive the limiter.
            const float f = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * r.loudness;
            std::memcpy(at, &f, 4);
        } else {
            // The low bits of this kind of generator repeat with a short period, so narrow formats
            // take the top of the word. On a little-endian machine a 16-bit sample is bytes 2 and
            // 3.
            std::memcpy(at, reinterpret_cast<const u8*>(&x) + (4 - bps), bps); // the high bytes
        }
    }
    return b;
}

// The rules' conversion of one stored sample.
float sample_value(u32 type, const u8* b) {
    switch (type) {
    case kNgs2S8: return static_cast<float>(static_cast<std::int8_t>(b[0])) / 128.0f;
    // Unsigned samples are centred on 128: 0 becomes -1, 128 becomes 0 and 255 becomes 0.9921875.
    case kNgs2U8: return (static_cast<float>(b[0]) - 128.0f) / 128.0f;
    case kNgs2S16: {
        s16 v;
        std::memcpy(&v, b, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case kNgs2S24: {
        // The three bytes go into the top of the word so that their sign bit lands in bit 31. FF
        // FF FF becomes 0xFFFFFF00, which is -256, and scales to -1/2^23.
        const u32 w = (static_cast<u32>(b[0]) << 8) | (static_cast<u32>(b[1]) << 16) | (static_cast<u32>(b[2]) << 24);
        return static_cast<float>(static_cast<s32>(w)) * (1.0f / 2147483648.0f);
    }
    case kNgs2S32: {
        s32 v;
        std::memcpy(&v, b, 4);
        // A 32-bit integer may not fit a float's 24-bit precision, so this conversion rounds
        // before the scaling. The library has to round at the same point for the bits to agree.
        return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    default: {
        // Floats pass through unclamped, so peaks above 1 reach the mix.
        float v;
        std::memcpy(&v, b, 4);
        return v;
    }
    }
}

// Level from channel i of sc into output o of dc, for layouts the callers have not already
// settled. Into stereo, channels 0 and 1 keep their sides, 2 goes to both at 0.7071, 3 is dropped,
// and later ones alternate: of six channels, 4 goes left and 5 right. For other layouts a channel
// keeps its index or is dropped if there is no such output.
float default_level(u32 i, u32 sc, u32 o, u32 dc) {
    if (dc == 2) {
        if (i < 2) {
            return i == o ? 1.0f : 0.0f;
        }
        if (i == 2) {
            return 0.7071f;
        }
        if (i == 3) {
            return 0.0f;
        }
        return o == i % 2 ? 0.7071f : 0.0f;
    }
    if (sc == 2) {
        return i == o ? 1.0f : 0.0f;
    }
    return i == o && i < dc ? 1.0f : 0.0f;
}

// Stored by source channel, then output. Neighbouring values differ, so a transposed lookup shows:
// two by two gives 0.1 and 0.47 for the first channel, 0.84 and 1.21 for the second.
std::vector<float> port_matrix(const row& r) {
    std::vector<float> m(r.channels * r.master_channels);
    for (std::size_t k = 0; k < m.size(); ++k) {
        m[k] = 0.1f + 0.37f * static_cast<float>(k % 5);
    }
    return m;
}

// Same layout as the port matrix, by mastering channel and then buffer channel. Both sides compute
// it for each row but apply it only when out_levels is set.
std::vector<float> mastering_levels(const row& r) {
    std::vector<float> m(r.master_channels * r.buffer_channels);
    for (std::size_t k = 0; k < m.size(); ++k) {
        m[k] = 0.9f - 0.23f * static_cast<float>(k % 4);
    }
    return m;
}

// One voice of the model.
struct model_voice {
    std::vector<float> frames; // decoded
    u32 next = 0;
    bool ended = false, playing = true;
    float previous[8] = {}, current[8] = {};
    // Starting at 1.0 forces a fetch before the first output. That puts source frame 0 in
    // `current` while `previous` is still zero, so the first output is silent and at a ratio of 1
    // source frame 0 is heard one frame later.
    double position = 1.0;
    u32 env_index = 0, env_samples = 0;
    float env_level = 0.0f, env_start = 0.0f;
    bool releasing = false;
};

// Holds the state that must carry on between renders: each voice's position and envelope, and the
// limiter gain. A render adds the playing voices into one mix at the master's channel count and
// then runs the mastering stage over it. The row is kept by reference and must outlive the model.
class Model {
public:
    explicit Model(const row& r) : r_(r) {
        for (u32 n = 0; n < r.voices; ++n) {
            model_voice v;
            const std::vector<u8> b = source_bytes(r, n);
            const u32 bps = ngs2::bytes_per_sample(r.type);
            for (std::size_t i = 0; i < b.size(); i += bps) {
                v.frames.push_back(sample_value(r.type, b.data() + i));
            }
            v.env_level = v.env_start = r.envelope ? 0.0f : 1.0f;
            voices_.push_back(v);
        }
    }

    // A release starts from the level the voice has at that moment, not from a lead-in target, and
    // skips any lead-in points left. In the rows that use it the lead-in is long over, so the ramp
    // runs from the held 0.3. A second release changes nothing.
    void release() {
        for (model_voice& v : voices_) {
            if (v.playing && !v.releasing) {
                v.releasing = true;
                if (v.env_index <= kLeading) {
                    v.env_start = v.env_level;
                    v.env_index = kLeading;
                    v.env_samples = 0;
                }
            }
        }
    }

    void render(void* buffer) {
        const u32 frames = r_.grain, dc = r_.master_channels;
        std::vector<float> input(frames * dc, 0.0f);
        // Voices are added in index order. Float addition is not associative, so another order
        // could change the last bit.
        for (model_voice& v : voices_) {
            if (v.playing) {
                sampler(v, frames, input);
            }
        }
        // Runs even when no voice plays, because the limiter gain keeps recovering through
        // silence.
        master(input, frames, buffer);
    }

private:
    // Moves one source frame on. Past the end `current` is already zero, so further fetches leave
    // both frames silent.
    void fetch(model_voice& v) {
        const u32 c = r_.channels;
        std::memcpy(v.previous, v.current, sizeof v.previous);
        if (v.ended) {
            return;
        }
        // The wrap comes before the end test, so an endless block goes from its last frame to its
        // first with no silent frame between. With zero frames the test below would still hold and
        // the voice would end instead of reading past the data.
        if (v.next == r_.frames && r_.endless) {
            v.next = 0;
        }
        if (v.next == r_.frames) {
            v.ended = true;
            // The end is a frame of silence, so the last real frame is interpolated down to zero
            // instead of being cut off.
            std::memset(v.current, 0, sizeof v.current);
            return;
        }
        std::memcpy(v.current, &v.frames[v.next * c], c * sizeof(float));
        ++v.next;
    }

    float envelope(model_voice& v, bool* done) {
        if (!r_.envelope) {
            return 1.0f;
        }
        const u32 limit = v.releasing ? kLeading + kRelease : kLeading;
        // Points already used up, and those of zero duration, are passed without taking a frame.
        // On the 38th call the first ramp is done, the jump to 0.5 follows at once and the next
        // ramp takes its first step, so the level goes from 1.0 straight to 0.5 + 0.3 * 1/50 =
        // 0.506.
        while (v.env_index < limit) {
            const env_point& p = kPoints[v.env_index];
            if (v.env_samples >= p.duration) {
                v.env_level = v.env_start = p.target;
                ++v.env_index;
                v.env_samples = 0;
                continue;
            }
            ++v.env_samples;
            // Multiplies before it divides. Dividing first would round differently and break the
            // bit-for-bit match.
            v.env_level = v.env_start + (p.target - v.env_start) * static_cast<float>(v.env_samples) /
                                            static_cast<float>(p.duration);
            break;
        }
        *done = v.releasing && v.env_index >= limit;
        // With no point left the level stays at the last target, which is the hold before a
        // release.
        return v.env_level;
    }

    void sampler(model_voice& v, u32 frames, std::vector<float>& input) {
        const u32 c = r_.channels, dc = r_.master_channels;
        // Source frames per output frame, held in double so that rounding does not build up over a
        // long render. A 24000 Hz source at pitch 1.37 in a 48000 Hz system moves 0.685 per frame.
        const double ratio = static_cast<double>(r_.rate) * r_.pitch / r_.system_rate;
        std::vector<float> grain(frames * c, 0.0f);
        for (u32 f = 0; f < frames; ++f) {
            // A loop and not a single test, because a ratio above 1 passes several source frames
            // at once: at 2.5 each output after the first fetches two or three.
            while (v.position >= 1.0) {
                fetch(v);
                v.position -= 1.0;
            }
            bool done = false;
            // The envelope moves once per output frame, whatever the pitch, so its durations count
            // in the system's rate.
            const float level = envelope(v, &done);
            const float t = static_cast<float>(v.position);
            for (u32 k = 0; k < c; ++k) {
                grain[f * c + k] = (v.previous[k] + (v.current[k] - v.previous[k]) * t) * level;
            }
            v.position += ratio;
            // Tested after the frame is written, so the last one is kept. A voice that ran out
            // goes on while its position is still short of the silent frame. The rest of the grain
            // was zeroed beforehand, so stopping early leaves silence.
            if (done || (v.ended && v.position >= 1.0)) {
                v.playing = false;
                break;
            }
        }
        const std::vector<float> m = port_matrix(r_);
        float levels[8][8];
        for (u32 i = 0; i < c; ++i) {
            for (u32 o = 0; o < dc; ++o) {
                const float vol = r_.volume;
                // The first match wins: the port's own matrix, equal channel counts straight
                // through, mono into the first two outputs, everything averaged into a mono
                // master, then the default table. Volume is folded into the level before any
                // sample is multiplied, which fixes the rounding. Stereo into mono at volume 0.7
                // gives 0.35 per channel.
                levels[i][o] = r_.matrix     ? m[i * dc + o] * vol
                               : dc == c     ? (i == o ? vol : 0.0f)
                               : c == 1      ? (o < 2 ? vol : 0.0f)
                               : dc == 1     ? vol / static_cast<float>(c)
                                             : default_level(i, c, o, dc) * vol;
            }
        }
        for (u32 f = 0; f < frames; ++f) {
            for (u32 o = 0; o < dc; ++o) {
                float sum = 0.0f;
                for (u32 i = 0; i < c; ++i) {
                    sum += grain[f * c + i] * levels[i][o];
                }
                // A voice's channels are summed on their own before they join the mix; adding them
                // to the mix one by one would round differently.
                input[f * dc + o] += sum;
            }
        }
    }

    void master(const std::vector<float>& input, u32 frames, void* buffer) {
        const u32 vc = r_.master_channels, bc = r_.buffer_channels;
        const std::vector<float> given = mastering_levels(r_);
        float m[8][8];
        for (u32 i = 0; i < vc; ++i) {
            for (u32 o = 0; o < bc; ++o) {
                // The same order of choices as for a port, with the mastering voice's own levels
                // first and no volume.
                m[i][o] = r_.out_levels ? given[i * bc + o]
                          : vc == bc    ? (i == o ? 1.0f : 0.0f)
                          : vc == 1     ? (o < 2 ? 1.0f : 0.0f)
                          : bc == 1     ? 1.0f / static_cast<float>(vc)
                                        : default_level(i, vc, o, bc);
            }
        }
        // A row without a threshold is still limited, at 1.0, so loud mixes are held back in those
        // rows too.
        const float threshold = r_.threshold != 0.0f ? r_.threshold : 1.0f;
        for (u32 f = 0; f < frames; ++f) {
            float mixed[8];
            float peak = 0.0f;
            for (u32 o = 0; o < bc; ++o) {
                float sum = 0.0f;
                for (u32 i = 0; i < vc; ++i) {
                    sum += input[f * vc + i] * m[i][o];
                }
                mixed[o] = sum;
                peak = std::fmax(peak, std::fabs(sum));
            }
            // One gain for the whole frame, taken from its loudest output, keeps the balance
            // between channels. A peak of 1.2 against a threshold of 0.6 gives 0.5.
            const float target = peak > threshold ? threshold / peak : 1.0f;
            // The gain drops at once and recovers slowly, by 0.05 percent of the distance to 1
            // each frame: from 0.5 the next quiet frame gets 0.50025. It is updated before use, so
            // the frame that causes a drop is already held down.
            if (gain_ > target) {
                gain_ = target;
            } else {
                gain_ += (1.0f - gain_) * 0.0005f;
            }
            for (u32 o = 0; o < bc; ++o) {
                if (r_.buffer_format == kNgs2BufferS16) {
                    s16* out = static_cast<s16*>(buffer) + f * bc + o;
                    // The mix is added to what the buffer holds, so the caller must clear it
                    // first. Reading scales by 32768 but writing by 32767, and halves round away
                    // from zero: 0.5 becomes 16383.5 and is stored as 16384. -32768 comes from the
                    // clamp alone.
                    const float x = static_cast<float>(*out) * (1.0f / 32768.0f) + mixed[o] * gain_;
                    *out = x >= 1.0f    ? s16{32767}
                           : x <= -1.0f ? s16{-32768}
                                        : static_cast<s16>(std::lround(x * 32767.0f));
                } else {
                    static_cast<float*>(buffer)[f * bc + o] += mixed[o] * gain_;
                }
            }
        }
    }

    const row& r_;
    std::vector<model_voice> voices_;
    float gain_ = 1.0f;
};

// The same graph in the library.
class Library {
public:
    // Builds the row's graph through the library's own calls and starts the voices. The system
    // options carry the grain at offset 32 and the sample rate at 36.
    explicit Library(const row& r) : r_(r) {
        u8 option[48] = {};
        const u64 size = sizeof option;
        std::memcpy(option, &size, 8);
        std::memcpy(option + 32, &r.grain, 4);
        std::memcpy(option + 36, &r.system_rate, 4);
        EXPECT_EQ(ngs2::system_create(option, record_, &system_), 0);
        const u64 masters = make_rack(system_, record_, kNgs2Mastering);
        EXPECT_EQ(ngs2::rack_voice(masters, 0, &master_), 0);
        levels_ = mastering_levels(r);
        Chain m;
        m.add(0x30000000, r.master_channels).add(0x30000005, u32{0});
        if (r.out_levels) {
            // The levels go in by address, so they live in a member and not in a local of the
            // constructor.
            m.add(0x30000001, u32{0}, static_cast<u32>(levels_.size()), reinterpret_cast<u64>(levels_.data()));
        }
        if (r.threshold != 0.0f) {
            // Sent only when the row sets a threshold; otherwise the library's own default must
            // match the 1.0 the model uses.
            m.add(0x30000003, u32{1}, r.threshold);
        }
        EXPECT_EQ(ngs2::voice_control(master_, m.data()), 0);
        const u64 samplers = make_rack(system_, record_, kNgs2Sampler, r.voices);
        matrix_ = port_matrix(r);
        for (u32 n = 0; n < r.voices; ++n) {
            // The voices keep pointers into these buffers. When the outer vector grows, the inner
            // ones are moved and their storage stays put, so addresses given to earlier voices
            // remain valid.
            data_.push_back(source_bytes(r, n));
            u64 v = 0;
            EXPECT_EQ(ngs2::rack_voice(samplers, n, &v), 0);
            voices_.push_back(v);
            const ngs2_waveform_format f{r.type, r.channels, r.rate, 0, {0, 0}};
            const ngs2_waveform_block b{0, static_cast<u32>(data_.back().size()), r.endless ? kNgs2Endless : 0,
                                        0, 0, 0, 0};
            Chain c;
            c.add(kFormat, f)
                .add(kBlocks, blocks_data{reinterpret_cast<u64>(data_.back().data()), 0, 1, 0}, b)
                .add(kPortDestination, u32{0}, u32{0}, master_)
                .add(kPortVolume, u32{0}, r.volume)
                .add(kPitch, r.pitch);
            if (r.matrix) {
                c.add(1, u32{0}, static_cast<u32>(matrix_.size()), reinterpret_cast<u64>(matrix_.data()))
                    .add(3, u32{0}, s32{0});
            }
            if (r.envelope) {
                c.add(kEnvelope, kLeading, kRelease, reinterpret_cast<u64>(kPoints));
            }
            // Added last, so the voice starts with its pitch, matrix and envelope already in
            // place.
            c.add(kEvent, u32{0});
            EXPECT_EQ(ngs2::voice_control(v, c.data()), 0);
        }
    }
    // The system goes first: members are destroyed after this body, so the sample data and
    // matrices outlive the voices that read them.
    ~Library() { EXPECT_EQ(ngs2::system_destroy(system_, nullptr), 0); }

    void release() {
        for (u64 v : voices_) {
            EXPECT_EQ(ngs2::voice_control(v, Chain().add(kEvent, u32{1}).data()), 0);
        }
    }

    void render(void* buffer, u64 bytes) {
        const ngs2_render_buffer b{reinterpret_cast<u64>(buffer), bytes, r_.buffer_format, r_.buffer_channels};
        EXPECT_EQ(ngs2::system_render(system_, &b, 1), 0);
    }

private:
    const row& r_;
    u8 record_[64] = {};
    u64 system_ = 0, master_ = 0;
    std::vector<u64> voices_;
    std::vector<std::vector<u8>> data_;
    std::vector<float> matrix_, levels_;
};

// Nine significant digits tell any two floats apart, so a difference in the last bit shows in the
// message.
std::string show(const row& r, const void* b, std::size_t i) {
    char text[64];
    if (r.buffer_format == kNgs2BufferS16) {
        std::snprintf(text, sizeof text, "%d", static_cast<const s16*>(b)[i]);
    } else {
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<const float*>(b)[i]));
    }
    return text;
}

// The ratios cover exactly 1, below 1, above 1 and a hair off 1, where the interpolation point
// creeps by 0.0001 a frame. The 333-frame row moves 0.685 per frame and so runs out after about
// 487 output frames, inside its fifth grain of 100.
const row kRows[] = {
    // name, system rate, grain, type, channels, rate, pitch, voices, frames, endless, envelope, release at,
    // master channels, buffer channels, buffer format, volume, matrix, out levels, threshold, loudness
    {"mono s16 at the system's rate", 48000, 256, kNgs2S16, 1, 48000, 1.0f, 3, 700, true, false, -1, 2, 2, 0,
     0.3f, false, false, 0.0f, 1.0f},
    {"stereo float resampled, enveloped and released", 48000, 256, kNgs2Float, 2, 44100, 1.0f, 2, 3000, false, true, 2,
     2, 2, 0, 0.5f, false, false, 0.0f, 0.8f},
    {"mono s16 slowed, ending mid-grain", 48000, 100, kNgs2S16, 1, 24000, 1.37f, 2, 333, false, false, -1, 2, 2, 0,
     1.0f, false, false, 0.0f, 1.0f},
    {"six channels sped up into a stereo s16 buffer through the limiter", 48000, 256, kNgs2Float, 6, 48000, 2.5f, 2,
     2000, true, false, -1, 2, 2, kNgs2BufferS16, 1.0f, false, false, 0.6f, 2.0f},
    {"stereo s16 through a port matrix into a mono s16 buffer", 44100, 192, kNgs2S16, 2, 32000, 3.3f, 2, 900, true,
     false, -1, 2, 1, kNgs2BufferS16, 0.6f, true, false, 0.0f, 1.0f},
    {"eight-bit mono at half speed into a mono master", 48000, 64, kNgs2S8, 1, 48000, 0.5f, 1, 300, true, false, -1, 1,
     1, 0, 0.9f, false, false, 0.0f, 1.0f},
    {"unsigned eight-bit stereo into a mono master", 48000, 256, kNgs2U8, 2, 22050, 1.0f, 2, 500, true, false, -1, 1,
     1, 0, 0.7f, false, false, 0.0f, 1.0f},
    {"24-bit eight channels at the system's rate, mastering levels", 48000, 256, kNgs2S24, 8, 48000, 1.0f, 2, 600,
     false, false, -1, 8, 2, 0, 0.4f, false, true, 0.0f, 1.0f},
    {"32-bit stereo at the system's rate with an envelope", 48000, 256, kNgs2S32, 2, 48000, 1.0f, 2, 4000, true, true,
     3, 2, 2, 0, 0.5f, false, false, 0.0f, 1.0f},
    {"mono float at the system's rate, limited, into stereo s16", 48000, 1000, kNgs2Float, 1, 48000, 1.0f, 4, 1500,
     true, false, -1, 2, 2, kNgs2BufferS16, 0.8f, false, false, 0.5f, 1.5f},
    {"mono float a hair off the system's rate", 48000, 256, kNgs2Float, 1, 48000, 1.0001f, 2, 1200, true, false, -1,
     2, 2, 0, 0.5f, false, false, 0.0f, 1.0f},
};

TEST(Ngs2Reference, RendersMatchTheFrameByFrameRulesBitForBit) {
    for (const row& r : kRows) {
        SCOPED_TRACE(r.name);
        Model model(r);
        Library library(r);
        const std::size_t samples = static_cast<std::size_t>(r.grain) * r.buffer_channels;
        const std::size_t bytes = samples * (r.buffer_format == kNgs2BufferS16 ? 2 : 4);
        std::vector<u8> want(bytes), got(bytes);
        bool heard = false; // so that the comparison was not of silence alone
        // Several renders in a row also compare what is carried over a grain boundary: position,
        // envelope, limiter gain and the end of a voice.
        for (int n = 0; n < 8; ++n) {
            // Both sides get the release before the same render, so the ramp starts at the first
            // frame of that grain.
            if (n == r.release_at) {
                model.release();
                library.release();
            }
            // The model adds to its buffer, so this clearing is part of its result and not just
            // tidiness.
            std::fill(want.begin(), want.end(), 0);
            std::fill(got.begin(), got.end(), 0xA5); // the render clears it first
            model.render(want.data());
            heard = heard || std::any_of(want.begin(), want.end(), [](u8 b) { return b != 0; });
            library.render(got.data(), bytes);
            std::size_t differ = 0;
            const std::size_t size = r.buffer_format == kNgs2BufferS16 ? 2 : 4;
            // Compares bytes and not values, so 0.0 and -0.0 count as different. The bound is
            // tested first, which keeps the last step inside the buffers.
            while (differ < samples && std::memcmp(&want[differ * size], &got[differ * size], size) == 0) {
                ++differ;
            }
            // The message is built only on failure, when `differ` is a valid index; on success it
            // equals `samples`, one past the end.
            ASSERT_EQ(differ, samples) << "render " << n << ", sample " << differ << ": want "
                                       << show(r, want.data(), differ) << ", got " << show(r, got.data(), differ);
        }
        EXPECT_TRUE(heard);
    }
}

} // namespace
