// A system with racks for one test, parameter chains built in memory, and
// small RIFF/WAVE images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ngs2.h"

namespace ngs2test {

// A parameter chain: blocks laid end to end, each pointing at the next.
class Chain {
public:
    // Each block has an 8-byte header: u16 size, s16 offset to the next block, u32 id. The size
    // includes the header, so an event with one u32 has size 12. Arguments are laid down raw in
    // order without padding between them, so their exact types decide the layout.
    template <typename... W>
    Chain& add(u32 id, const W&... data) {
        const std::size_t start = bytes_.size();
        // New bytes are zero, so the next field of the last block stays 0 and ends the chain.
        bytes_.resize(start + 8);
        (append(data), ...);
        const u16 size = static_cast<u16>(bytes_.size() - start);
        std::memcpy(bytes_.data() + start, &size, 2);
        std::memcpy(bytes_.data() + start + 4, &id, 4);
        if (last_ != npos) {
            // The offset counts from the start of the previous block and can be filled in only
            // once its successor exists. After a first 12-byte block it is 12. Being an s16, it
            // limits a block to 32767 bytes.
            const s16 next = static_cast<s16>(start - last_);
            std::memcpy(bytes_.data() + last_ + 2, &next, 2);
        }
        last_ = start;
        return *this;
    }
    // Valid until the next add, which may move the storage.
    const void* data() const { return bytes_.data(); }

private:
    static constexpr std::size_t npos = ~std::size_t{0};
    // Copies the object's bytes as they are, so T must be trivially copyable.
    template <typename T>
    void append(const T& value) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof value);
        std::memcpy(bytes_.data() + at, &value, sizeof value);
    }
    std::vector<u8> bytes_;
    std::size_t last_ = npos;
};

inline constexpr u32 kEvent = 6, kPortVolume = 2, kPortDestination = 5, kCallback = 7;
inline constexpr u32 kFormat = 0x10000000, kBlocks = 0x10000001, kPitch = 0x10000005, kEndLoop = 0x10000004;

// The fixed 24-byte head of a blocks parameter. A zero in `blocks` goes with descriptors that
// follow inline in the chain, as set_up lays them out.
struct blocks_data {
    u64 address;
    u32 flags;
    u32 count;
    u64 blocks;
};

// A rack of the system with `voices` voices and `ports` ports per voice.
inline u64 make_rack(u64 system, const u8* record, u32 rack_id, u32 voices = 1, u32 ports = 1) {
    // The option record starts with its own size; voices, matrices and ports sit at offsets 32, 40
    // and 44 and the rest stays zero. If creation fails, the test is marked failed and the handle
    // returned is 0.
    u8 option[48] = {};
    const u64 size = sizeof option;
    std::memcpy(option, &size, 8);
    std::memcpy(option + 32, &voices, 4);
    const u32 matrices = 1;
    std::memcpy(option + 40, &matrices, 4);
    std::memcpy(option + 44, &ports, 4);
    u64 handle = 0;
    EXPECT_EQ(ngs2::rack_create(system, rack_id, option, record, &handle), 0);
    return handle;
}

class System : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ngs2::system_create(nullptr, record, &system), 0); }
    // Racks and voices made by a test are not released one by one; destroying the system is the
    // sole cleanup. The decoder layer is reset afterwards so that one a test put in does not carry
    // over.
    void TearDown() override {
        ASSERT_EQ(ngs2::system_destroy(system, nullptr), 0);
        ngs2::use_atrac9_layer(nullptr);
    }

    u64 rack(u32 rack_id, u32 voices = 1, u32 ports = 1) { return make_rack(system, record, rack_id, voices, ports); }
    u64 voice(u64 rack_handle, u32 index = 0) {
        u64 handle = 0;
        EXPECT_EQ(ngs2::rack_voice(rack_handle, index, &handle), 0);
        return handle;
    }
    u32 flags(u64 voice_handle) {
        u32 state[64] = {};
        EXPECT_EQ(ngs2::voice_state(voice_handle, state, sizeof state), 0);
        return state[0];
    }
    s32 control(u64 voice_handle, const Chain& chain) { return ngs2::voice_control(voice_handle, chain.data()); }

    // A mastering voice with `channels` channels writing buffer 0.
    u64 master(u32 channels = 2) {
        // Each call makes a new rack with one voice, so two masters in a test are independent.
        const u64 v = voice(rack(kNgs2Mastering));
        EXPECT_EQ(control(v, Chain().add(0x30000000, channels).add(0x30000005, u32{0})), 0);
        return v;
    }
    // The chain that sets a sampler voice up: format, blocks over data
    // (inline), port 0 to `to`; the caller adds the play event.
    template <typename... B>
    static Chain set_up(const ngs2_waveform_format& f, const void* data, u32 block_flags, u64 to, const B&... blocks) {
        Chain c;
        // The count comes from the number of blocks passed, so it cannot disagree with the
        // descriptors that follow.
        c.add(kFormat, f)
            .add(kBlocks, blocks_data{reinterpret_cast<u64>(data), block_flags, sizeof...(B), 0}, blocks...)
            .add(kPortDestination, u32{0}, u32{0}, to);
        return c;
    }
    // A playing sampler voice over one block of PCM data, its port 0 to `to`.
    u64 sampler(u32 type, u32 channels, u32 rate, const void* data, u32 bytes, u64 to, u32 block_flags = 0) {
        const u64 v = voice(rack(kNgs2Sampler));
        const ngs2_waveform_format f{type, channels, rate, 0, {0, 0}};
        const ngs2_waveform_block b{0, bytes, 0, 0, 0, 0, 0};
        // The play event goes last, after the format, blocks and destination it depends on. The
        // block's length is given in bytes, not frames.
        EXPECT_EQ(control(v, set_up(f, data, block_flags, to, b).add(kEvent, u32{0})), 0);
        return v;
    }
    // One render into one buffer.
    void render(void* buffer, u64 bytes, u32 channels, u32 format = kNgs2Float) {
        // ASSERT returns from this helper alone, so a test goes on after a failed render.
        const ngs2_render_buffer b{reinterpret_cast<u64>(buffer), bytes, format, channels};
        ASSERT_EQ(ngs2::system_render(system, &b, 1), 0);
    }

    u8 record[64] = {};
    u64 system = 0;
};

// A RIFF/WAVE image built chunk by chunk; sizes are patched at the end.
class Wave {
public:
    Wave() { put("RIFF", 4), put32(0), put("WAVE", 4); }
    // `declared` lets a test write a chunk size that differs from the data, for malformed images.
    // The default ~0u means the real size.
    Wave& chunk(const char* id, const std::vector<u8>& data, u32 declared = ~0u) {
        put(id, 4);
        put32(declared == ~0u ? static_cast<u32>(data.size()) : declared);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // RIFF chunks start on even offsets. The pad byte is left out of the chunk's size but
        // counted in the file's: 3 data bytes after the 12-byte head give a chunk size of 3 and a
        // RIFF size of 16.
        if (data.size() % 2) {
            bytes.push_back(0);
        }
        // Patched after each chunk, so the image is complete at any point; the count leaves out
        // the first 8 bytes.
        const u32 riff = static_cast<u32>(bytes.size() - 8);
        std::memcpy(bytes.data() + 4, &riff, 4);
        return *this;
    }
    // The 16-byte PCM form. Two channels of 16 bits at 48000 give an alignment of 4 and a byte
    // rate of 192000.
    Wave& fmt(u16 tag, u16 channels, u32 rate, u16 bits) {
        const u16 align = static_cast<u16>(channels * bits / 8);
        std::vector<u8> f(16);
        const u32 byte_rate = rate * align;
        std::memcpy(f.data(), &tag, 2);
        std::memcpy(f.data() + 2, &channels, 2);
        std::memcpy(f.data() + 4, &rate, 4);
        std::memcpy(f.data() + 8, &byte_rate, 4);
        std::memcpy(f.data() + 12, &align, 2);
        std::memcpy(f.data() + 14, &bits, 2);
        return chunk("fmt ", f);
    }
    // A 36-byte sampler header and one 24-byte loop record. The loop count is at 28, and start and
    // end are at 8 and 12 within the record, hence 44 and 48.
    Wave& loop(u32 start, u32 end) {
        std::vector<u8> s(60);
        const u32 one = 1;
        std::memcpy(s.data() + 28, &one, 4);
        std::memcpy(s.data() + 44, &start, 4);
        std::memcpy(s.data() + 48, &end, 4);
        return chunk("smpl", s);
    }
    Wave& data(u32 size) { return chunk("data", std::vector<u8>(size)); }
    std::vector<u8> bytes;

private:
    void put(const char* s, std::size_t n) { bytes.insert(bytes.end(), s, s + n); }
    // Writes host byte order, which matches RIFF on a little-endian machine.
    void put32(u32 v) {
        const u8* p = reinterpret_cast<const u8*>(&v);
        bytes.insert(bytes.end(), p, p + 4);
    }
};

} // namespace ngs2test
