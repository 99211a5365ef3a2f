#include "audio_convert.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <type_traits>

#include <immintrin.h>

#include "vector4.h"

namespace {

constexpr float kCentreGain = 0.70710677f; // -3 dB for the channels shared by both sides

// One source sample at its channel's volume: float as the float product;
// s16 as the product truncated toward zero (C division does that, and
// 32767 x 0x8000 fits in 32 bits).
inline float scaled(float sample, float gain) { return gain * sample; }
inline s16 scaled(s16 sample, s32 volume) {
    return static_cast<s16>(static_cast<s32>(sample) * volume / kAudioUnityVolume);
}

std::atomic<bool> narrow_only{false};

// Mono and stereo s16 at 16 samples a step (AVX2): |x| times twice the
// volume, the high half of the unsigned product, is floor(|x| v / 2^15), and
// the sign put back makes it the quotient toward zero. Twice unity does not
// fit 16 bits, so unity lanes take the sample as it is. Returns the samples
// done.
[[gnu::target("avx2")]] int scale_s16_avx2(const u8* source, int samples, s32 left, s32 right, s16* out) {
    const auto twice = [](s32 v) { return v == kAudioUnityVolume ? 0u : static_cast<u32>(2 * v); };
    const auto unity = [](s32 v) { return v == kAudioUnityVolume ? 0xFFFFu : 0u; };
    const __m256i gain = _mm256_set1_epi32(static_cast<int>(twice(right) << 16 | twice(left)));
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(unity(right) << 16 | unity(left)));
    int i = 0;
    for (; i + 16 <= samples; i += 16) {
        const u8* at = source + static_cast<std::size_t>(i) * 2;
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i q = _mm256_sign_epi16(_mm256_mulhi_epu16(_mm256_abs_epi16(x), gain), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(q, x, keep));
    }
    return i;
}

bool use_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !narrow_only.load(std::memory_order_relaxed);
}

template <typename T>
using gain_of = std::conditional_t<std::is_same_v<T, float>, float, s32>;

template <typename T>
void gains(const s32 volume[8], gain_of<T> out[8]) {
    for (int j = 0; j < 8; ++j) {
        if constexpr (std::is_same_v<T, float>) {
            out[j] = static_cast<float>(volume[j]) / static_cast<float>(kAudioUnityVolume); // exact
        } else {
            out[j] = volume[j];
        }
    }
}

// Frame by frame, source channel j to position j, or kAudioRemap[j] (the
// pairs 4-5 and 6-7 swapped); the channel count and the order are constants
// so the loops unroll.
// Mono and stereo, four samples a vector, lane by lane the scalar
// arithmetic: float as the float product, s16 as the 32-bit product divided
// by 2^15 toward zero.
template <typename T, int Channels>
int convert_vector(const u8* source, int frames, const gain_of<T> gain[8], T* out) {
    const int samples = frames * Channels;
    const gain_of<T> g1 = Channels == 2 ? gain[1] : gain[0];
    int i = 0;
    if constexpr (std::is_same_v<T, float>) {
        const f32x4 g{gain[0], g1, gain[0], g1};
        for (; i + 4 <= samples; i += 4) {
            store4(out + i, g * load4<f32x4>(source + static_cast<std::size_t>(i) * 4));
        }
    } else {
        if (use_avx2()) {
            i = scale_s16_avx2(source, samples, gain[0], g1, out);
        }
        // x * volume as two 16-bit products summed in 32 bits (pmaddwd):
        // each volume (0 to 0x8000) split into halves that fit a signed
        // 16-bit lane. The quotient always fits 16 bits, so the saturating
        // pack keeps it as the truncation would.
        const auto half = [](s32 v) { return static_cast<s16>(v / 2); };
        const auto other = [](s32 v) { return static_cast<s16>(v - v / 2); };
        const __m128i g = _mm_setr_epi16(half(gain[0]), other(gain[0]), half(g1), other(g1), half(gain[0]),
                                         other(gain[0]), half(g1), other(g1));
        const __m128i round = _mm_set1_epi32(kAudioUnityVolume - 1);
        const auto quotient = [&](__m128i product) {
            // Toward zero: a negative product is raised by 2^15 - 1 first.
            return _mm_srai_epi32(_mm_add_epi32(product, _mm_and_si128(_mm_srai_epi32(product, 31), round)), 15);
        };
        for (; i + 8 <= samples; i += 8) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + static_cast<std::size_t>(i) * 2));
            const __m128i low = quotient(_mm_madd_epi16(_mm_unpacklo_epi16(x, x), g));
            const __m128i high = quotient(_mm_madd_epi16(_mm_unpackhi_epi16(x, x), g));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(low, high));
        }
    }
    return i / Channels; // the frames done; the rest go through the scalar loop
}

template <typename T, int Channels, bool Remap>
void convert(const u8* source, int frames, const s32 volume[8], T* out) {
    gain_of<T> gain[8];
    gains<T>(volume, gain);
    int f = 0;
    if constexpr (Channels <= 2 && !Remap) {
        f = convert_vector<T, Channels>(source, frames, gain, out);
    }
    for (; f < frames; ++f) {
        // The game's buffer need not be aligned for its samples.
        T frame[Channels];
        std::memcpy(frame, source + static_cast<std::size_t>(f) * sizeof frame, sizeof frame);
        T* played = out + static_cast<std::size_t>(f) * Channels;
        for (int j = 0; j < Channels; ++j) {
            played[j] = scaled(frame[j], gain[j]);
        }
        if constexpr (Remap) {
            std::swap(played[4], played[6]);
            std::swap(played[5], played[7]);
        }
    }
}

inline float unit_of(float sample) { return sample; }
inline float unit_of(s16 sample) { return static_cast<float>(sample) / 32768.0f; }

// Conversion and downmix in one pass: each eight-channel frame, converted
// and placed as above, becomes L = c0 + g(c2 + c4 + c6) and
// R = c1 + g(c2 + c5 + c7) in played positions (c3 is dropped), clamped to
// [-1, 1]; s16 is written back as x 32767, truncated.
template <typename T, bool Remap>
void convert_downmix(const u8* source, int frames, const s32 volume[8], T* out) {
    gain_of<T> gain[8];
    gains<T>(volume, gain);
    for (int f = 0; f < frames; ++f) {
        T frame[8];
        std::memcpy(frame, source + static_cast<std::size_t>(f) * sizeof frame, sizeof frame);
        float c[8];
        for (int j = 0; j < 8; ++j) {
            c[j] = unit_of(scaled(frame[j], gain[j]));
        }
        if constexpr (Remap) {
            std::swap(c[4], c[6]);
            std::swap(c[5], c[7]);
        }
        const float left = std::clamp(c[0] + kCentreGain * (c[2] + c[4] + c[6]), -1.0f, 1.0f);
        const float right = std::clamp(c[1] + kCentreGain * (c[2] + c[5] + c[7]), -1.0f, 1.0f);
        if constexpr (std::is_same_v<T, float>) {
            out[2 * f] = left;
            out[2 * f + 1] = right;
        } else {
            out[2 * f] = static_cast<s16>(left * 32767.0f);
            out[2 * f + 1] = static_cast<s16>(right * 32767.0f);
        }
    }
}

template <typename T>
void convert_any(const audio_layout& layout, const s32 volume[8], const u8* in, T* out) {
    const bool remap = layout.channels == 8 && !layout.std_layout;
    const int frames = layout.frames;
    if (layout.downmix) {
        remap ? convert_downmix<T, true>(in, frames, volume, out) : convert_downmix<T, false>(in, frames, volume, out);
    } else if (layout.channels == 1) {
        convert<T, 1, false>(in, frames, volume, out);
    } else if (layout.channels == 2) {
        convert<T, 2, false>(in, frames, volume, out);
    } else if (remap) {
        convert<T, 8, true>(in, frames, volume, out);
    } else {
        convert<T, 8, false>(in, frames, volume, out);
    }
}

} // namespace

void audio_convert_narrow_only(bool narrow) { narrow_only.store(narrow, std::memory_order_relaxed); }

std::size_t audio_convert(const audio_layout& layout, const s32 volume[8], const void* source, void* work) {
    const u8* in = static_cast<const u8*>(source);
    if (layout.is_float) {
        convert_any(layout, volume, in, static_cast<float*>(work));
    } else {
        convert_any(layout, volume, in, static_cast<s16*>(work));
    }
    const std::size_t sample_bytes = layout.is_float ? 4 : 2;
    const int played_channels = layout.downmix ? 2 : layout.channels;
    return sample_bytes * static_cast<std::size_t>(layout.frames) * static_cast<std::size_t>(played_channels);
}
