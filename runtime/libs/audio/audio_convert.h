// One buffer of the game's samples turned into what a port plays: per-channel
// volume, the eight-channel order, and the eight-to-two downmix.
#pragma once

#include <cstddef>

#include "types.h"

// Unity volume: a channel's volume is a gain in units of 2^-15.
inline constexpr s32 kAudioUnityVolume = 0x8000;

// The largest buffer: 2048 frames of eight 4-byte samples.
inline constexpr std::size_t kAudioWorkBytes = 2048 * 8 * 4;

struct audio_layout {
    int frames = 0;          // 256 to 2048
    int channels = 0;        // 1, 2 or 8
    bool is_float = false;   // 32-bit float, else signed 16-bit
    bool std_layout = false; // eight channels already in the played order
    bool downmix = false;    // eight channels played on a two-channel device
};

// The played position of an eight-channel source channel in the remapped
// formats: the pairs 4-5 and 6-7 change places.
inline constexpr int kAudioRemap[8] = {0, 1, 2, 3, 6, 7, 4, 5};

// Converts frames x channels samples of source into work (at least
// kAudioWorkBytes, 4-byte aligned) with the channels' volumes, then downmixes
// when the layout says so. Returns the byte count to play: sample bytes x
// frames x (2 when downmixed, else channels).
std::size_t audio_convert(const audio_layout& layout, const s32 volume[8], const void* source, void* work);

// The conversion uses 32-byte vectors where the CPU has them; true keeps it
// to the 16-byte forms every x86-64 CPU runs (tests check both).
void audio_convert_narrow_only(bool narrow);
