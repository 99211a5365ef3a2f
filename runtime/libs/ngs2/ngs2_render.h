// The pieces of a render shared by the sampler and the mixers.
#pragma once

#include "ngs2_state.h"

// Adds frames of samples (sc channels, interleaved) through every port of
// the voice into its destinations' inputs.
void route(const ngs2_voice& v, const float* samples, u32 frames, u32 sc);
// How many mixer stages lie below the voice (0 for mastering), at most limit.
int mixer_depth(const ngs2_voice& v, int limit);
// The level from source channel i of sc to destination channel o of dc when
// no matrix is given.
float default_level(u32 i, u32 sc, u32 o, u32 dc);
// One grain of a playing sampler voice, built in grain and routed.
void sampler_render(ngs2_state& s, ngs2_voice& v, u32 rate, u32 frames, float* grain, s16* pcm);
// Mixes a mastering voice's input into one render buffer.
void master_mix(ngs2_voice& v, const ngs2_render_buffer& b, u32 frames);
