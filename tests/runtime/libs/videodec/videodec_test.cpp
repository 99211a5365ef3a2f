// The video decoding library on streams the packaged encoder makes: its
// pictures against FFmpeg's own decode, the padded layout, the user value
// through reordering, the record checks and damaged input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_check.h"
#include "h264_stream.h"
#include "process.h"
#include "videodec.h"

namespace {

namespace code = videodec_error;
using kwh264::H264Picture;
using kwh264::H264Unit;

// Keeps the user value apart from the time it is made from: a pts of 3 gives 3007 and a pts of 0
// gives 7. A decoder that returned the pts, or a zero, in its place would be noticed.
constexpr u64 kUser = 7;
u64 user_of(std::int64_t pts) { return static_cast<u64>(pts) * 1000 + kUser; }

// The leading 40 is the record's own size, which the library checks. The default of 4 references
// is what gives the factor 6 in the memory sizes tested below.
videodec_config config_of(s32 width, s32 height, u32 profile = 150, s32 references = 4) {
    return {40, 0, profile, width, height, references, 0};
}

// Offsets are counted from the start of the whole record, and extra begins at byte 48, so offset
// 72 reads from extra + 24. The copy avoids any alignment demand on the byte array.
u32 extra_u32(const videodec_picture_info& info, int offset) {
    u32 v;
    std::memcpy(&v, info.extra + (offset - 48), sizeof v);
    return v;
}

// Owns one decoder for a scope: query fills the resources that create then takes, and the
// destructor deletes it. The EXPECT checks do not stop a failed construction, so a test may go on
// with a control that holds no decoder.
struct Decoder {
    videodec_control control{24, 0, 0};
    explicit Decoder(const videodec_config& config = config_of(1920, 1088)) {
        videodec_resources resources{};
        resources.size = 56;
        EXPECT_EQ(videodec_query(&config, &resources), 0);
        EXPECT_EQ(videodec_create(&config, &resources, &control), 0);
        EXPECT_EQ(control.size, 24u);
        EXPECT_EQ(control.version, 1u);
    }
    ~Decoder() {
        // A control whose decoder is 0 has nothing to delete, and videodec_delete would answer
        // no_decoder for it.
        if (control.decoder) {
            EXPECT_EQ(videodec_delete(&control), 0);
        }
    }
};

// A picture buffer and its record, ready to pass to decode or flush. The buffer record points into
// bytes, so bytes has to be declared first, and a copy of an Output would still point at the
// original's memory. The 0xEE fill makes areas that were not written differ from zeros, and
// info.size must be 112 or the calls are refused.
struct Output {
    std::vector<u8> bytes;
    videodec_picture_buffer buffer;
    videodec_picture_info info{};
    explicit Output(std::size_t size) : bytes(size, 0xEE), buffer{24, bytes.data(), size} { info.size = 112; }
};

// One picture copied out of the shared Output, since the next call that gives a picture writes
// over the same buffer.
struct Delivered {
    videodec_picture_info info;
    std::vector<u8> bytes;
};

// Decodes every unit, then flushes until no picture comes; each picture's
// record and buffer as delivered.
std::vector<Delivered> decode_all(Decoder& d, const std::vector<H264Unit>& units, std::size_t buffer_size) {
    std::vector<Delivered> out;
    Output o(buffer_size);
    for (const H264Unit& u : units) {
        // The fields are the record size, the data and its length, the presentation and decode
        // times, and the user value that has to come back with this unit's picture.
        const videodec_input input{48, u.bytes.data(), u.bytes.size(), static_cast<u64>(u.pts),
                                   static_cast<u64>(u.dts), user_of(u.pts)};
        EXPECT_EQ(videodec_decode(&d.control, &input, &o.buffer, &o.info), 0);
        // A call can succeed without a picture, as when the decoder holds one back for reordering,
        // so the flag decides and not the return code.
        if (o.info.has_picture) {
            out.push_back({o.info, o.bytes});
        }
    }
    // Each flush hands out at most one picture. The limit of 64 ends the loop even if the decoder
    // never reports that it is empty.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(videodec_flush(&d.control, &o.buffer, &o.info), 0);
        if (!o.info.has_picture) {
            break;
        }
        out.push_back({o.info, o.bytes});
    }
    return out;
}

// Each picture's luma against FFmpeg's, with the rows past the picture
// repeating its last row.
void expect_luma(const Delivered& got, const H264Picture& want) {
    const u32 pitch = got.info.pitch, height = got.info.height;
    for (u32 y = 0; y < height; ++y) {
        // With a 120 row picture in 128 rows, y = 0 to 119 compare with their own row and y = 120
        // to 127 with row 119.
        const u32 from = std::min<u32>(y, static_cast<u32>(want.height) - 1);
        // The two sides step differently: the delivered rows are pitch bytes apart, the reference
        // rows are packed at the picture's width. Only the picture's width is compared, so the
        // bytes from there to the pitch are not looked at. A mismatch leaves this function at
        // once, but the calling test goes on.
        ASSERT_EQ(std::memcmp(got.bytes.data() + static_cast<std::size_t>(y) * pitch,
                              want.luma.data() + static_cast<std::size_t>(from) * want.width, want.width),
                  0)
            << "row " << y;
    }
}

TEST(Videodec, QueryGivesTheFrameAndMemorySizes) {
    struct Case {
        s32 width, height;
        u32 profile;
        s32 references;
        u64 frame, memory;
    };
    // 1920 is rounded up to 2048 and 1080 to 1088, then come the half-size chroma and 0x4000 bytes
    // more: 2048 * 1088 * 3 / 2 + 16384 = 3358720, which is also the 0x334000 of the third row.
    const u64 hd = 2048ull * 1088 * 3 / 2 + 0x4000;
    // Memory is the frame size times the references plus two, plus 0x800000, so 4 references give
    // 6 frames. A count of 0 or -1 gives 10 frames. Without a width the third configuration value
    // picks the size: 150 gives 0xBE1800, which is 3840 * 2160 * 3 / 2 + 0x4000, and 149 gives the
    // 1080p frame.
    const Case cases[] = {
        {1920, 1080, 150, 4, hd, hd * 6 + 0x800000},
        {0, 0, 150, 4, 0xBE1800, 0xBE1800ull * 6 + 0x800000},
        {0, 1080, 149, 0, 0x334000, 0x334000ull * 10 + 0x800000},
        {1280, 720, 150, -1, 1280ull * 720 * 3 / 2 + 0x4000, (1280ull * 720 * 3 / 2 + 0x4000) * 10 + 0x800000},
    };
    for (const Case& c : cases) {
        const videodec_config config = config_of(c.width, c.height, c.profile, c.references);
        videodec_resources r{};
        r.size = 56;
        ASSERT_EQ(videodec_query(&config, &r), 0);
        EXPECT_EQ(r.frame_size, c.frame) << c.width << "x" << c.height;
        EXPECT_EQ(r.memory_size, c.memory) << c.width << "x" << c.height;
        EXPECT_EQ(r.cpu_memory, 0x1000000u);
        EXPECT_EQ(r.alignment, 256u);
    }
    videodec_resources r{};
    r.size = 56;
    // Differs from an accepted configuration by its size field, 41 where 40 is expected.
    const videodec_config bad = {41, 0, 150, 0, 0, 0, 0};
    EXPECT_EQ(videodec_query(&bad, &r), code::bad_size);
    EXPECT_EQ(videodec_query(nullptr, &r), code::null_record);
}

TEST(Videodec, RecordsAreCheckedInOrder) {
    Decoder d;
    const u8 data[4] = {0, 0, 0, 1};
    // 64 bytes are enough because each call in this test has to fail before a picture is written.
    Output o(64);
    const videodec_input input{48, data, sizeof data, 0, 0, 0};
    // Each record is wrong in one respect only. wrong_size even names the live decoder, so its
    // size of 23 is the only reason to refuse it.
    videodec_control empty{24, 0, 0}, wrong_size{23, d.control.decoder, 1};
    videodec_picture_buffer no_address{24, nullptr, 64}, wrong_buffer{25, o.bytes.data(), 64};
    // The huge length is 2 GiB exactly, claimed for an array of four bytes. It has to be refused
    // from the number alone, as reading that far would leave the array.
    const videodec_input no_data{48, nullptr, 4, 0, 0, 0}, zero{48, data, 0, 0, 0, 0},
        huge{48, data, 0x80000000ull, 0, 0, 0};
    struct Case {
        const char* name;
        videodec_control* control;
        const videodec_input* input;
        const videodec_picture_buffer* buffer;
        console_code want;
    };
    // Every row has one fault and is valid otherwise, so the returned code can only stand for that
    // fault.
    const Case cases[] = {
        {"no input", &d.control, nullptr, &o.buffer, code::null_record},
        {"no control", nullptr, &input, &o.buffer, code::null_record},
        {"control size", &wrong_size, &input, &o.buffer, code::bad_size},
        {"buffer size", &d.control, &input, &wrong_buffer, code::bad_size},
        {"no decoder", &empty, &input, &o.buffer, code::no_decoder},
        {"no buffer address", &d.control, &input, &no_address, code::no_buffer},
        {"no data", &d.control, &no_data, &o.buffer, code::no_input_data},
        {"size 0", &d.control, &zero, &o.buffer, code::bad_input_size},
        {"size past 2 GiB", &d.control, &huge, &o.buffer, code::bad_input_size},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(videodec_decode(c.control, c.input, c.buffer, &o.info), c.want) << c.name;
    }
    // One below the accepted 112. It stays wrong for both calls that follow, so decode and flush
    // are each shown to check the output record.
    o.info.size = 111;
    EXPECT_EQ(videodec_decode(&d.control, &input, &o.buffer, &o.info), code::bad_size);
    EXPECT_EQ(videodec_flush(&d.control, &o.buffer, &o.info), code::bad_size);
    EXPECT_EQ(videodec_reset(&empty), code::no_decoder);
    EXPECT_EQ(videodec_delete(&empty), code::no_decoder);
}

TEST(Videodec, ReorderedPicturesMatchFfmpegAndCarryTheirUserValues) {
    const std::vector<H264Unit> units = kwh264::make_h264_stream(200, 120, 12, 2);
    const std::vector<H264Picture> want = kwh264::decode_h264_directly(units);
    ASSERT_EQ(want.size(), 12u);
    bool reordered = false;
    // Units whose pts and dts differ prove that pictures leave in another order than they enter.
    // Without that, the user values would match even if the decoder just handed them on in input
    // order.
    for (const H264Unit& u : units) {
        reordered = reordered || u.pts != u.dts;
    }
    ASSERT_TRUE(reordered) << "the stream has no B-frames";

    Decoder d;
    // The buffer is sized for the padded layout, a pitch of 256 for 200 columns and 128 rows for
    // 120, and not for the visible picture.
    const std::vector<Delivered> got = decode_all(d, units, 256 * 128 * 3 / 2);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const videodec_picture_info& info = got[i].info;
        EXPECT_EQ(info.presentation_time, static_cast<u64>(want[i].pts));
        EXPECT_EQ(info.user_value, user_of(want[i].pts));
        // The width is rounded to 208, the next multiple of 16, while the rows are 256 bytes
        // apart. Code that steps through rows by width instead of pitch would read the wrong
        // bytes.
        EXPECT_EQ(info.width, 208u);
        EXPECT_EQ(info.pitch, 256u);
        EXPECT_EQ(info.height, 128u);
        // The padding is counted against the pitch and the padded height: 256 - 200 = 56 columns
        // here, and 128 - 120 = 8 rows in the next check.
        EXPECT_EQ(extra_u32(info, 72), 56u);
        EXPECT_EQ(extra_u32(info, 80), 8u);
        expect_luma(got[i], want[i]);
    }

    // Drained, the decoder takes the stream again from its start.
    Output o(256 * 128 * 3 / 2);
    // decode_all has already flushed until nothing came. One more flush must still succeed and
    // report no picture, and the second pass then runs on the same decoder with no reset between.
    EXPECT_EQ(videodec_flush(&d.control, &o.buffer, &o.info), 0);
    EXPECT_EQ(o.info.has_picture, 0u);
    EXPECT_EQ(decode_all(d, units, o.bytes.size()).size(), want.size());
}

TEST(Videodec, FullHdNeedsItsPaddedBufferAndRepeatsItsLastRow) {
    const std::vector<H264Unit> units = kwh264::make_h264_stream(1920, 1080, 1, 0);
    const std::vector<H264Picture> want = kwh264::decode_h264_directly(units);
    ASSERT_EQ(want.size(), 1u);
    // This follows the delivered pitch of 1920. It is less than the frame size that the query
    // gives for the same picture, which counts 2048 bytes per row.
    constexpr std::size_t kNeeded = 1088 * 1920 * 3 / 2;
    static_assert(kNeeded == 3133440);
    {
        Decoder d;
        // One byte short of the need, so the size check is tested exactly at its edge.
        Output o(kNeeded - 1);
        const videodec_input input{48, units[0].bytes.data(), units[0].bytes.size(), 0, 0, 1};
        console_code r = videodec_decode(&d.control, &input, &o.buffer, &o.info);
        // The picture may come from the unit itself or only from the flush, so the refusal can
        // come from either call. Whichever would deliver the picture has to report the small
        // buffer.
        if (r == 0 && !o.info.has_picture) {
            r = videodec_flush(&d.control, &o.buffer, &o.info);
        }
        EXPECT_EQ(r, code::buffer_too_small);
    }
    Decoder d;
    const std::vector<Delivered> got = decode_all(d, units, kNeeded);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.height, 1088u);
    EXPECT_EQ(got[0].info.pitch, 1920u);
    // 1920 columns fill the pitch of 1920, so no padding on that side, while 1088 - 1080 leaves 8
    // rows.
    EXPECT_EQ(extra_u32(got[0].info, 72), 0u);
    EXPECT_EQ(extra_u32(got[0].info, 80), 8u);
    expect_luma(got[0], want[0]);
    // The chroma plane's last rows repeat its row 539.
    const u8* chroma = got[0].bytes.data() + 1088 * 1920;
    // The chroma plane starts after the 1088 luma rows and has half as many rows, 544, of 1920
    // bytes each. The picture fills rows 0 to 539, so row 543, the last one, has to equal row 539.
    EXPECT_EQ(std::memcmp(chroma + 543 * 1920, chroma + 539 * 1920, 1920), 0);
}

// The first unit of the stream, decoded or refused: the code, and whether
// a picture came (by the unit or the flush after it).
console_code decode_first(Decoder& d, const std::vector<H264Unit>& units, std::size_t buffer, bool* picture) {
    Output o(buffer);
    const videodec_input input{48, units[0].bytes.data(), units[0].bytes.size(), 0, 0, 1};
    console_code r = videodec_decode(&d.control, &input, &o.buffer, &o.info);
    // The flush runs only after a successful decode, so a refusal by decode is returned as it is
    // and not replaced by the flush's code.
    if (r == 0 && !o.info.has_picture) {
        r = videodec_flush(&d.control, &o.buffer, &o.info);
    }
    *picture = r == 0 && o.info.has_picture;
    return r;
}

// A stream larger than the configuration allows is refused; the size the
// query assumes stands in for a configuration without one.
TEST(Videodec, TheConfiguredSizeBoundsTheStream) {
    const struct {
        const char* what;
        videodec_config config;
        int width, height;
        bool decodes;
    } rows[] = {
        {"64x64 for 64x64", config_of(64, 64), 64, 64, true},
        {"1920x1080 for 1080p", config_of(1920, 1080), 1920, 1080, true},
        {"no size, +16 = 100, for 1080p", config_of(0, 0, 100), 1920, 1080, true},
        {"no size, +16 = 100, for 2160p", config_of(0, 0, 100), 3840, 2160, false},
        {"1280x720 for 1080p", config_of(1280, 720), 1920, 1080, false},
    };
    for (const auto& row : rows) {
        const std::vector<H264Unit> units = kwh264::make_h264_stream(row.width, row.height, 1, 0);
        Decoder d(row.config);
        bool picture = false;
        // The buffer is larger than even a 3840x2160 picture needs, 13369344 bytes against
        // 12441600. A refusal can therefore come only from the configured size, which the check
        // for code::failed confirms.
        const console_code r = decode_first(d, units, std::size_t{4096} * 2176 * 3 / 2, &picture);
        EXPECT_EQ(r, row.decodes ? 0 : code::failed) << row.what;
        EXPECT_EQ(picture, row.decodes) << row.what;
    }
}

// An 8192x4320 stream into a decoder made for 64x64: each unit is refused
// before FFmpeg allocates its frames, and the decoder stays usable.
TEST(Videodec, AHugeStreamIsRefusedBeforeItCostsMemory) {
    // Both streams are encoded in the parent, so the encoder's work is not part of what the child
    // measures.
    const std::vector<H264Unit> huge = kwh264::make_h264_stream(8192, 4320, 4, 0);
    const std::vector<H264Unit> small = kwh264::make_h264_stream(64, 64, 1, 0);
    const kwtest::Result r = kwtest::run_in_child([&] {
        Decoder d(config_of(64, 64));
        Output o(64 * 64 * 3 / 2);
        // The peak from here on: what the fork brought along does not count.
        const int clear = open("/proc/self/clear_refs", O_WRONLY);
        // On Linux, writing 5 to clear_refs sets the process's peak resident size back to its
        // current size. Otherwise an earlier, higher peak could hide growth during the decode
        // calls.
        KW_CHILD_CHECK(clear >= 0 && write(clear, "5", 1) == 1);
        close(clear);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        for (const H264Unit& u : huge) {
            const videodec_input input{48, u.bytes.data(), u.bytes.size(), 0, 0, 0};
            KW_CHILD_CHECK(videodec_decode(&d.control, &input, &o.buffer, &o.info) == code::failed);
        }
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        std::printf("peak grew by %ld KiB\n", after.ru_maxrss - before.ru_maxrss);
        // ru_maxrss is in KiB on Linux, so the limit is 16 MiB. A single 8192x4320 frame with
        // half-size chroma takes 8192 * 4320 * 3 / 2 bytes, about 50 MiB, and would break it if
        // its memory were touched.
        KW_CHILD_CHECK(after.ru_maxrss - before.ru_maxrss < 16 * 1024);
        KW_CHILD_CHECK(videodec_reset(&d.control) == 0);
        bool picture = false;
        KW_CHILD_CHECK(decode_first(d, small, o.bytes.size(), &picture) == 0 && picture);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The control names its decoder by id: a copy kept past delete names none.
TEST(Videodec, AControlCopiedBeforeDeleteNamesNoDecoder) {
    const std::vector<H264Unit> units = kwh264::make_h264_stream(64, 64, 1, 0);
    videodec_control copy{};
    {
        Decoder d(config_of(64, 64));
        // Copied while the decoder is alive. The end of this block deletes it through d.control,
        // and the copy keeps the old id.
        copy = d.control;
        EXPECT_NE(copy.decoder, 0u);
    }
    Decoder again(config_of(64, 64)); // may take the same slot
    // The ids must differ even if the new decoder takes over the old one's place, or the stale
    // copy would act on a decoder that is not its own.
    EXPECT_NE(again.control.decoder, copy.decoder);
    Output o(64 * 64 * 3 / 2);
    const videodec_input input{48, units[0].bytes.data(), units[0].bytes.size(), 0, 0, 0};
    EXPECT_EQ(videodec_decode(&copy, &input, &o.buffer, &o.info), code::no_decoder);
    EXPECT_EQ(videodec_flush(&copy, &o.buffer, &o.info), code::no_decoder);
    EXPECT_EQ(videodec_reset(&copy), code::no_decoder);
    EXPECT_EQ(videodec_delete(&copy), code::no_decoder);
    bool picture = false;
    // The stale reset and delete just above must not have reached the new decoder, so it still has
    // to decode.
    EXPECT_EQ(decode_first(again, units, o.bytes.size(), &picture), 0);
    EXPECT_TRUE(picture);
}

TEST(Videodec, DamagedStreamsGiveCodesAndLeaveTheDecoderUsable) {
    const std::vector<H264Unit> good = kwh264::make_h264_stream(96, 64, 6, 2);
    ASSERT_EQ(kwh264::decode_h264_directly(good).size(), 6u);
    // The change is made in place on one unit's bytes, and the unit's index lets a damage treat
    // units differently. A plain function pointer is enough as the lambdas below capture nothing.
    struct Damage {
        const char* name;
        void (*apply)(std::vector<u8>&, std::size_t unit);
    };
    // Halving keeps at least one byte, because an empty unit would be answered with bad_input_size
    // and not with a decoding result.
    const Damage damages[] = {
        {"halved units", [](std::vector<u8>& b, std::size_t) { b.resize(std::max<std::size_t>(1, b.size() / 2)); }},
        {"flipped bytes",
         [](std::vector<u8>& b, std::size_t) {
             // The first eight bytes stay as they are, then every seventh byte changes: 8, 15, 22
             // and so on. XOR with a value other than zero alters each byte it touches.
             for (std::size_t i = 8; i < b.size(); i += 7) {
                 b[i] ^= 0x5A;
             }
         }},
        {"noise",
         [](std::vector<u8>& b, std::size_t unit) {
             for (std::size_t i = 0; i < b.size(); ++i) {
                 // The bytes depend only on the position and the unit index, so the noise is the
                 // same in every run and a failure can be repeated.
                 b[i] = static_cast<u8>((i * 131 + unit * 17) ^ (i >> 3));
             }
         }},
        {"no parameter sets", [](std::vector<u8>& b, std::size_t unit) { b.resize(unit == 0 ? 5 : b.size()); }},
    };
    Output o(128 * 64 * 3 / 2);
    for (const Damage& damage : damages) {
        Decoder d;
        std::vector<H264Unit> damaged = good;
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            // A reference, so the damage stays in the damaged vector, which the reference decode
            // further down needs in the same state.
            std::vector<u8>& bytes = damaged[i].bytes;
            damage.apply(bytes, i);
            const videodec_input input{48, bytes.data(), bytes.size(), static_cast<u64>(i), 0, 0};
            const console_code r = videodec_decode(&d.control, &input, &o.buffer, &o.info);
            // Damaged input may still decode or may be refused as failed. Any other code would
            // wrongly blame the records or the buffer, which are valid here.
            EXPECT_TRUE(r == 0 || r == code::failed) << damage.name << ": " << std::hex << r;
        }
        for (int i = 0; i < 16; ++i) {
            const console_code r = videodec_flush(&d.control, &o.buffer, &o.info);
            EXPECT_TRUE(r == 0 || r == code::failed) << damage.name;
            // A failed flush does not end the loop, since more pictures may follow it. Only a
            // success without a picture means that the decoder is empty, and 16 rounds are the
            // limit.
            if (r == 0 && !o.info.has_picture) {
                break;
            }
        }
        // After a reset the good stream decodes as FFmpeg decodes it after
        // the same damage (what the damage leaves in the decoder's state is
        // FFmpeg's to keep).
        ASSERT_EQ(videodec_reset(&d.control), 0);
        // The reference gets the damaged units too, so both sides start the good stream with the
        // same history. Comparing with a fresh decode of the good stream could differ for reasons
        // that are not the library's.
        const std::vector<H264Picture> want = kwh264::decode_h264_directly(good, damaged);
        const std::vector<Delivered> after = decode_all(d, good, o.bytes.size());
        ASSERT_EQ(after.size(), want.size()) << damage.name;
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE(std::string(damage.name) + ", picture " + std::to_string(i));
            EXPECT_EQ(after[i].info.user_value, user_of(want[i].pts));
            expect_luma(after[i], want[i]);
        }
    }
}

} // namespace
