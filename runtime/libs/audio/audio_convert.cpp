#include "audio_convert.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

constexpr float kCentreGain = 0.70710677f; // -3 dB for the channels shared by both sides

// Where each source channel lands in the output frame.
void positions_of(const audio_layout& layout, int out[8]) {
    const bool remap = layout.channels == 8 && !layout.std_layout;
    for (int j = 0; j < 8; ++j) {
        out[j] = remap ? kAudioRemap[j] : j;
    }
}

// The source is the game's memory and need not be aligned for its type.
template <typename T>
T sample_at(const u8* source, std::size_t index) {
    T value;
    std::memcpy(&value, source + index * sizeof(T), sizeof(T));
    return value;
}

template <int Channels>
void convert_s16(const u8* source, int frames, const int position[8], const s32 volume[8], s16* out) {
    for (int f = 0; f < frames; ++f) {
        const std::size_t base = static_cast<std::size_t>(f) * Channels;
        for (int j = 0; j < Channels; ++j) {
            // C division truncates toward zero; 32767 x 0x8000 fits in 32 bits.
            const s32 product = static_cast<s32>(sample_at<s16>(source, base + j)) * volume[j];
            out[base + position[j]] = static_cast<s16>(product / kAudioUnityVolume);
        }
    }
}

template <int Channels>
void convert_f32(const u8* source, int frames, const int position[8], const s32 volume[8], float* out) {
    float gain[8];
    for (int j = 0; j < 8; ++j) {
        gain[j] = static_cast<float>(volume[j]) / static_cast<float>(kAudioUnityVolume); // exact
    }
    for (int f = 0; f < frames; ++f) {
        const std::size_t base = static_cast<std::size_t>(f) * Channels;
        for (int j = 0; j < Channels; ++j) {
            out[base + position[j]] = gain[j] * sample_at<float>(source, base + j);
        }
    }
}

template <typename T>
float unit_of(T sample) {
    if constexpr (std::is_same_v<T, float>) {
        return sample;
    } else {
        return static_cast<float>(sample) / 32768.0f;
    }
}

// In place: frame f's two outputs land at or below the eight it was read from.
template <typename T>
void downmix(int frames, T* buffer) {
    for (int f = 0; f < frames; ++f) {
        const T* c = buffer + static_cast<std::size_t>(f) * 8;
        float left = unit_of(c[0]) + kCentreGain * (unit_of(c[2]) + unit_of(c[4]) + unit_of(c[6]));
        float right = unit_of(c[1]) + kCentreGain * (unit_of(c[2]) + unit_of(c[5]) + unit_of(c[7]));
        left = std::clamp(left, -1.0f, 1.0f);
        right = std::clamp(right, -1.0f, 1.0f);
        T* out = buffer + static_cast<std::size_t>(f) * 2;
        if constexpr (std::is_same_v<T, float>) {
            out[0] = left;
            out[1] = right;
        } else {
            out[0] = static_cast<s16>(left * 32767.0f);
            out[1] = static_cast<s16>(right * 32767.0f);
        }
    }
}

} // namespace

std::size_t audio_convert(const audio_layout& layout, const s32 volume[8], const void* source, void* work) {
    int position[8];
    positions_of(layout, position);
    const u8* in = static_cast<const u8*>(source);
    const int frames = layout.frames;
    if (layout.is_float) {
        float* out = static_cast<float*>(work);
        switch (layout.channels) {
        case 1: convert_f32<1>(in, frames, position, volume, out); break;
        case 2: convert_f32<2>(in, frames, position, volume, out); break;
        default: convert_f32<8>(in, frames, position, volume, out); break;
        }
        if (layout.downmix) {
            downmix(frames, out);
        }
    } else {
        s16* out = static_cast<s16*>(work);
        switch (layout.channels) {
        case 1: convert_s16<1>(in, frames, position, volume, out); break;
        case 2: convert_s16<2>(in, frames, position, volume, out); break;
        default: convert_s16<8>(in, frames, position, volume, out); break;
        }
        if (layout.downmix) {
            downmix(frames, out);
        }
    }
    const std::size_t sample_bytes = layout.is_float ? 4 : 2;
    const int played_channels = layout.downmix ? 2 : layout.channels;
    return sample_bytes * static_cast<std::size_t>(frames) * static_cast<std::size_t>(played_channels);
}
