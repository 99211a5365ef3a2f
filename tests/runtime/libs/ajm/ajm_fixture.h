// A context of the audio decoding library for one test, and batches of one
// job run through it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ajm.h"

namespace ajmtest {

inline constexpr u64 kChannels2 = 2;        // create flags: bits 0-2 must not all be clear
inline constexpr u64 kFloatOutput = 2 << 7; // create flags: sample format
inline constexpr u64 kS32Output = 1 << 7;

struct sideband {
    u32 result = 0xFFFFFFFF;
    s32 internal = -2;
    u8 blocks[120];
    sideband() { std::memset(blocks, 0xEE, sizeof blocks); }
};

class Context : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ajm_initialize(0, &context), 0);
        ASSERT_EQ(ajm_module_register(context, kAjmCodecMp3, 0), 0);
        ASSERT_EQ(ajm_module_register(context, kAjmCodecAtrac9, 0), 0);
    }
    void TearDown() override {
        ASSERT_EQ(ajm_finalize(context), 0);
        ajm_use_atrac9_layer(nullptr);
    }

    u32 create(u32 codec, u64 flags) {
        u32 id = 0;
        EXPECT_EQ(ajm_instance_create(context, codec, flags, &id), 0);
        return id;
    }

    // Submits the batch [batch, end) and gives its slot back.
    s32 submit(std::vector<u8>& batch, const u8* end, ajm_error_info* error = nullptr) {
        u32 id = 0;
        const s32 r = ajm_batch_start(context, batch.data(), static_cast<u64>(end - batch.data()), 0, error, &id);
        if (r == 0) {
            EXPECT_EQ(ajm_batch_wait(context, id), 0);
        }
        return r;
    }

    // One run job over one input and one output.
    sideband run(u32 id, u64 flags, const void* input, u64 input_size, void* output, u64 output_size) {
        sideband s;
        std::vector<u8> batch(256);
        const u8* end = job_run(batch.data(), id, flags, input, input_size, output, output_size, &s, sizeof s,
                                nullptr);
        EXPECT_EQ(submit(batch, end), 0);
        return s;
    }

    // One control job.
    sideband control(u32 id, u64 flags, const void* data, u64 size) {
        sideband s;
        std::vector<u8> batch(256);
        const u8* end = job_control(batch.data(), id, flags, data, size, &s, sizeof s, nullptr);
        EXPECT_EQ(submit(batch, end), 0);
        return s;
    }

    u32 context = 0;
};

// The blocks of a sideband, read in their order.
template <typename T>
T block_at(const sideband& s, std::size_t offset) {
    T v;
    std::memcpy(&v, s.blocks + offset, sizeof v);
    return v;
}

} // namespace ajmtest
