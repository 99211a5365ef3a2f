// Contexts, modules, instances, the job builders and batch submission.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ajm_fixture.h"
#include "process.h"

namespace {

using ajmtest::Context;
using ajmtest::sideband;

// Copies through memcpy because a job word may stand at any address in a byte buffer. On a
// little-endian host the first four bytes become the low half, so expected words are written as
// low | high << 32.
u64 word64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

using Ajm = Context;

// The fixture has already registered MP3 and ATRAC9, which is why registering MP3 again reports
// kAjmRegistered. Codec 24 is refused as an argument, while 5 is an acceptable number that merely
// has no module.
TEST_F(Ajm, ContextAndModuleCodes) {
    u32 other = 0;
    EXPECT_EQ(ajm_initialize(1, &other), kAjmBadArgument);
    EXPECT_EQ(ajm_initialize(0, nullptr), kAjmBadArgument);
    EXPECT_EQ(ajm_finalize(0), kAjmBadContext);
    EXPECT_EQ(ajm_finalize(9), kAjmBadContext);
    EXPECT_EQ(ajm_module_register(context, 24, 0), kAjmBadArgument);
    EXPECT_EQ(ajm_module_register(context, 3, 1), kAjmBadArgument);
    EXPECT_EQ(ajm_module_register(77, 3, 0), kAjmBadContext);
    EXPECT_EQ(ajm_module_register(context, kAjmCodecMp3, 0), kAjmRegistered);
    EXPECT_EQ(ajm_module_unregister(context, 5), kAjmNotRegistered);
    EXPECT_EQ(ajm_module_unregister(context, 24), kAjmBadArgument);
    EXPECT_EQ(ajm_memory_register(context), 0);
    EXPECT_EQ(ajm_memory_register(8), kAjmBadContext);
}

TEST_F(Ajm, InstanceCreationAndIds) {
    u32 id = 0;
    // Undoes the fixture's registration, so that the next create fails for want of a module; it is
    // registered again further down.
    EXPECT_EQ(ajm_module_unregister(context, kAjmCodecAtrac9), 0);
    EXPECT_EQ(ajm_instance_create(context, kAjmCodecAtrac9, 2, &id), kAjmNotRegistered);
    EXPECT_EQ(ajm_instance_create(context, kAjmCodecMp3, 0, &id), kAjmNoChannels);
    EXPECT_EQ(ajm_instance_create(context, kAjmCodecMp3, 2, nullptr), kAjmBadArgument);
    // The shift binds first, so this is 2 | 384: two channels with a sample format of 3, one above
    // the float format.
    EXPECT_EQ(ajm_instance_create(context, kAjmCodecMp3, 2 | 3 << 7, &id), kAjmBadArgument);
    // The refused format left index 1 free.
    ASSERT_EQ(ajm_instance_create(context, kAjmCodecMp3, 2, &id), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(ajm_module_register(context, kAjmCodecAtrac9, 0), 0);
    ASSERT_EQ(ajm_instance_create(context, kAjmCodecAtrac9, 2, &id), 0);
    // An id carries the instance index in its low 14 bits and the codec above them: index 2 with
    // codec 1 gives 16386.
    EXPECT_EQ(id, 2u | 1u << 14);
    EXPECT_EQ(ajm_instance_codec(id), kAjmCodecAtrac9);
    EXPECT_EQ(ajm_instance_destroy(context, 2), 0); // the codec bits are ignored
    EXPECT_EQ(ajm_instance_destroy(context, 2), kAjmBadInstance);
    // Indices start at 1, so 0 names no instance.
    EXPECT_EQ(ajm_instance_destroy(context, 0), kAjmBadInstance);
    EXPECT_EQ(ajm_instance_destroy(99, 1), kAjmBadContext);
}

// The stop ends the whole process, so the calls run in a child and the test looks at its exit
// status and error text. Without the fixture, the child makes its own context. Reaching the return
// would give status 0 instead of 21.
TEST(AjmStop, UnsupportedCodecStopsTheProcess) {
    const kwtest::Result r = kwtest::run_in_child([] {
        u32 context = 0, id = 0;
        ajm_initialize(0, &context);
        ajm_module_register(context, 2, 0);
        ajm_instance_create(context, 2, 2, &id);
        return 0;
    });
    EXPECT_EQ(r.status, 21);
    EXPECT_NE(r.err.find("STOP: Ajm codec 2 (2=AAC) is not implemented\n"), std::string::npos) << r.err;
}

TEST_F(Ajm, JobBuildersWriteTheirLayout) {
    // The 0xCC fill makes a word that a builder leaves unwritten differ from what is expected.
    std::vector<u8> batch(512, 0xCC);
    u8* p = batch.data();
    int marker = 0;
    u8* end = job_run(p, 0x4005, 0xFFFFFFFFFFFFFFFFull, &marker, 100, &marker, 200, &marker, 48, &marker);
    // In order: header, return address, input, flags, output and sideband, 80 bytes in all. Buffer
    // descriptors take 16 bytes, the flags word only 8.
    ASSERT_EQ(end - p, 8 + 16 + 16 + 8 + 16 + 16);
    // The id starts at bit 6, above the job kind, and the high half holds the body size without
    // the header: 80 - 8 = 72.
    EXPECT_EQ(word64(p), (u64{0x4005} << 6) | u64{72} << 32);
    EXPECT_EQ(word64(p + 8), 6u);
    EXPECT_EQ(word64(p + 16), reinterpret_cast<u64>(&marker));
    EXPECT_EQ(word64(p + 24), 1u | u64{100} << 32);
    // Flags masked to 0xE00000001FFF: bits 45-47 land at 6 + 13..15 of the low word.
    EXPECT_EQ(word64(p + 40), (4u | 0xE000u << 6) | u64{0x1FFF} << 32);
    EXPECT_EQ(word64(p + 48), 17u | u64{200} << 32);
    EXPECT_EQ(word64(p + 64), 18u | u64{48} << 32);

    // The null return address takes no space here, so the body is 16 + 8 + 16 = 40 bytes and the
    // flags word stands at 8 + 16 = 24.
    u8* c = job_control(end, kAjmContextField, 0xFFFFFFFFFFFFFFFFull, &marker, 8, &marker, 8, nullptr);
    EXPECT_EQ(word64(end), u64{kAjmContextField} << 6 | u64{40} << 32);
    // All flag bits were passed in, so the high half shows the mask for control jobs, which
    // differs from the one for run jobs.
    EXPECT_EQ(word64(end + 24), 3u | u64{0xC0018007} << 32);

    const void* copy = nullptr;
    const char five[] = "abcde";
    u8* after = job_inline(c, five, 5, &copy);
    EXPECT_EQ(after - c, 16);
    // The 5 bytes are rounded up to 8, and the header records the rounded size; the next job
    // therefore starts on an 8-byte step.
    EXPECT_EQ(word64(c), 7u | u64{8} << 32);
    EXPECT_EQ(copy, c + 8);
    EXPECT_EQ(std::memcmp(c + 8, five, 5), 0);

    ajm_buffer_entry ins[2] = {{reinterpret_cast<u64>(&marker), 4, 0}, {reinterpret_cast<u64>(&marker), 5, 0}};
    u8* s = job_run_split(after, 1, 0, ins, 2, ins, 1, nullptr, 0, nullptr);
    // Neither a sideband nor a return address is given, yet one 16-byte descriptor still follows
    // the output.
    EXPECT_EQ(s - after, 8 + 2 * 16 + 8 + 16 + 16);
    EXPECT_EQ(word64(after + 8 + 16), 1u | u64{5} << 32);
}

TEST_F(Ajm, MalformedBatches) {
    ajm_error_info error;
    // A known fill shows which fields the library writes and which it leaves alone.
    std::memset(&error, 0xAB, sizeof error);
    std::vector<u8> batch(512);
    u32 id = 0x55;
    // 12 bytes are not a whole number of 8-byte words. The batch is refused without touching the
    // error record, unlike the failure inside a job below.
    EXPECT_EQ(ajm_batch_start(context, batch.data(), 12, 0, &error, &id), kAjmMalformed);
    EXPECT_EQ(error.code, 0xABABABABu);

    // The first job runs (its sideband is written); the second has a
    // descriptor of type 5.
    sideband first;
    u8* second = job_control(batch.data(), kAjmContextField, 0, nullptr, 0, &first, sizeof first, nullptr);
    u8* end = job_control(second, kAjmContextField, 0, nullptr, 0, nullptr, 0, nullptr);
    // Byte 8 is the low byte of the first word behind the header, where the descriptor type
    // stands.
    second[8] = 5;
    EXPECT_EQ(ajm_batch_start(context, batch.data(), static_cast<u64>(end - batch.data()), 0, &error, &id),
              kAjmMalformed);
    // The constructor set 0xFFFFFFFF, so a 0 proves that jobs run in order and that a later
    // malformed job does not undo an earlier one.
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(error.code, static_cast<u32>(kAjmMalformed));
    EXPECT_EQ(error.reserved0, 0xABABABABu);
    EXPECT_EQ(error.job_address, reinterpret_cast<u64>(second));
    EXPECT_EQ(error.job_offset, static_cast<u32>(second - batch.data()));
    EXPECT_EQ(error.zero, 0u);
    EXPECT_EQ(id, 0x55u);

    // A body reaching past the batch, a kind other than 0 or 7, an empty
    // body, a job without its flags word and a descriptor reaching past
    // its job's body.
    const u64 bad_headers[] = {u64{64} << 32, 3u | u64{16} << 32, 0, u64{16} << 32, u64{8} << 32};
    for (const u64 h : bad_headers) {
        std::vector<u8> one(24, 0);
        std::memcpy(one.data(), &h, 8);
        // Type 18 is the sideband descriptor, a valid one, so that the refusal comes from the
        // header under test. The buffer holds 8 bytes of header and 16 of body.
        one[8] = 18;
        EXPECT_EQ(ajm_batch_start(context, one.data(), one.size(), 0, nullptr, &id), kAjmMalformed) << h;
    }
}

TEST_F(Ajm, SidebandOfTheContextAndOfMissingInstances) {
    std::vector<u8> batch(256);
    u8 context_band[40];
    std::memset(context_band, 0xFF, sizeof context_band);
    sideband missing;
    u8* p = job_control(batch.data(), kAjmContextField, 0, nullptr, 0, context_band, sizeof context_band, nullptr);
    const char skipped[] = "inline!";
    p = job_inline(p, skipped, sizeof skipped, nullptr);
    // Instance 7 was never created. The batch is still accepted, and the failure appears only in
    // this job's sideband.
    p = job_run(p, 7, 0, skipped, 8, nullptr, 0, &missing, 16, nullptr);
    ASSERT_EQ(submit(batch, p), 0);
    for (const u8 b : context_band) {
        EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(missing.result, kAjmResultNoInstance);
    EXPECT_EQ(missing.internal, 0);
}

// A started batch keeps its slot until it is waited for, so 256 starts without a wait use up ids 1
// to 256.
TEST_F(Ajm, BatchSlots) {
    std::vector<u8> batch(64);
    sideband s;
    const u8* end = job_control(batch.data(), kAjmContextField, 0, nullptr, 0, &s, sizeof s, nullptr);
    const u64 size = static_cast<u64>(end - batch.data());
    std::vector<u32> ids;
    for (int i = 0; i < 256; ++i) {
        u32 id = 0;
        ASSERT_EQ(ajm_batch_start(context, batch.data(), size, 0, nullptr, &id), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 256u);
    u32 id = 0;
    EXPECT_EQ(ajm_batch_start(context, batch.data(), size, 0, nullptr, &id), kAjmNoSlot);
    // Cancelling does not free the slot: the wait after it still succeeds, and only then is 100
    // unknown.
    EXPECT_EQ(ajm_batch_cancel(context, 100), 0);
    EXPECT_EQ(ajm_batch_wait(context, 100), 0);
    EXPECT_EQ(ajm_batch_wait(context, 100), kAjmBadBatch);
    EXPECT_EQ(ajm_batch_cancel(context, 100), kAjmBadBatch);
    EXPECT_EQ(ajm_batch_wait(context, 0), kAjmBadBatch);
    EXPECT_EQ(ajm_batch_wait(context, 257), kAjmBadBatch);
    ASSERT_EQ(ajm_batch_start(context, batch.data(), size, 0, nullptr, &id), 0);
    // 100 is the one free slot, so the new batch must get it. The loop below then gives back every
    // slot once, this one included.
    EXPECT_EQ(id, 100u);
    for (const u32 i : ids) {
        ajm_batch_wait(context, i);
    }
}

TEST_F(Ajm, ParseFrameForTheGame) {
    // An MPEG-1 Layer III header for 128 kbit/s at 44.1 kHz without padding: 144 * 128000 / 44100
    // = 417.96, cut to 417 bytes.
    u8 header[417] = {0xFF, 0xFB, 0x90, 0x64};
    mp3_frame_info info{};
    EXPECT_EQ(ajm_mp3_parse_frame(header, sizeof header, 1, &info), 0);
    EXPECT_EQ(info.frame_size, 417u);
    header[1] = 0xFD; // Layer II: the game's parse asks for Layer III
    EXPECT_EQ(ajm_mp3_parse_frame(header, sizeof header, 1, &info), kAjmBadArgument);
}

} // namespace
