/*
 * Checks the reader of boot files by what it accepts and by the exact message it gives for what it
 * refuses. A small valid image is built in memory, changed in one respect, serialized and read
 * back from a temporary file, or sent through a pipe. Reading goes in a fixed order: the tables
 * first, then the size check, then the image into memory that the caller provides. The sample
 * game's files are read the same way at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boot_file.h"
#include "boot_writer.h"
#include "guest_libc.h"
#include "process.h"

namespace {

constexpr bootfmt::u64 kPage = 4096;

// Three pages: code (r-x), read-only data (r--), data (rw-); two imports,
// one native binding into the code, and one relocation of each kind.
bootfmt::BootImage fixture(unsigned version = 5) {
    // Returns a new image on each call, valid as it stands, so a test can edit it freely and any
    // message comes from that edit. Version 5 carries all the tables, and lower versions leave
    // some of them out when read back.
    bootfmt::BootImage b;
    b.version = version;
    b.entry = 0x10;
    b.capabilities = 1;
    b.image.assign(3 * kPage, 0);
    b.image[kPage + 16] = 0x01; // SDK version 0x04508101 at procparam + 16
    b.image[kPage + 17] = 0x81;
    b.image[kPage + 18] = 0x50;
    b.image[kPage + 19] = 0x04;
    // Each entry is offset, size and flags, with 5 for r-x, 4 for r-- and 6 for rw-. Together the
    // three cover the whole image without a gap.
    b.segments = {{0, kPage, 5}, {kPage, kPage, 4}, {2 * kPage, kPage, 6}};
    b.imports = {"8zTFvBIAIN8#libc", "uMei1W9uyNo#libc"};
    // Each entry is the place to patch, the kind, the value and the addend. Kind 0 holds an image
    // offset, kind 1 the index of a function import and kind 2 the index of a data import, the
    // only one here with an addend. All three patch places lie in the writable page.
    b.relocations = {{2 * kPage, 0, 0x10, 0}, {2 * kPage + 8, 1, 1, 0}, {2 * kPage + 16, 2, 0, 8}};
    b.procparam = kPage;
    // 8 initialised bytes out of 16 in total, aligned to 8. The malformed cases push these past
    // their limits one by one.
    b.main_tls = {2 * kPage + 64, 8, 16, 8};
    b.modules = {{0, 3 * kPage, 0x20, 0, 0, 0, 0}};
    // Import 0 is bound to offset 0x40, in the executable page, as kind 1, a function. Import 1
    // stays unbound, which leaves room for the test with as many bindings as imports.
    b.bindings = {{0, 0x40, 1}};
    return b;
}

struct Read {
    const char* error;
    boot_file boot;
    std::vector<std::uint8_t> image; // where the image was read to
};

// The tables, then the image into memory of its size, as the loader reads a file.
const char* read_whole(const std::string& path, const boot_read_options& options, Read* r) {
    // The source carries the reading on from boot_read to the image, so the calls have to come in
    // this order with the same boot_file.
    boot_image_source source;
    if (const char* error = boot_read(path.c_str(), options, &r->boot, &source)) {
        return error;
    }
    // Runs before the memory is allocated, so a file known to have the wrong size is refused
    // without making room for its image.
    if (const char* error = source.check_size(r->boot)) {
        return error;
    }
    r->image.resize(r->boot.image_size);
    return source.read(&r->boot, r->image.data());
}

Read read_bytes(const std::vector<std::uint8_t>& bytes, bool strict = false) {
    kwtest::TempDir dir;
    // The file is needed only until read_whole returns, since the image is then held in r.image.
    const std::string path = dir.write("boot.bin", bytes.data(), bytes.size());
    Read r;
    boot_read_options options;
    options.strict_imports = strict;
    r.error = read_whole(path, options, &r);
    return r;
}

// Turns the message into a string, with an empty one for success, so a test compares text and an
// unexpected success shows as "".
std::string error_of(const std::vector<std::uint8_t>& bytes) {
    Read r = read_bytes(bytes);
    return r.error ? r.error : "";
}

std::string error_of(const bootfmt::BootImage& b) { return error_of(bootfmt::serialize(b)); }

TEST(BootFile, ReadsTheFixtureOfEveryVersion) {
    for (unsigned version = 1; version <= 5; ++version) {
        Read r = read_bytes(bootfmt::serialize(fixture(version)));
        ASSERT_EQ(r.error, nullptr) << "version " << version << ": " << r.error;
        const boot_file& b = r.boot;
        EXPECT_EQ(b.version, version);
        EXPECT_EQ(b.image_size, 3 * kPage);
        EXPECT_EQ(b.segments.size(), 3u);
        EXPECT_EQ(b.relocations.size(), 3u);
        ASSERT_EQ(b.import_count, 2u);
        EXPECT_STREQ(b.import_name(1), "uMei1W9uyNo#libc");
        // Version 1 has no capabilities word, and native mode needs version 3.
        EXPECT_EQ(b.capabilities, version >= 2 ? 1u : 0u);
        EXPECT_EQ(b.native, version >= 3);
        EXPECT_EQ(b.has_procparam, version >= 3);
        EXPECT_EQ(b.sdk_version(), version >= 3 ? 0x04508101u : 0u);
        EXPECT_EQ(b.modules.size(), version >= 3 ? 1u : 0u);
        EXPECT_EQ(b.binding_kind[0], version >= 3 ? binding_function : binding_none);
        // The main program's TLS record is read from version 4 on. Earlier versions leave its size
        // at 0, even though the fixture fills it in every time.
        EXPECT_EQ(b.main_tls.total_size, version == 4 || version == 5 ? 16u : 0u);
        // The pointers are compared, not the bytes: the reader has to use the caller's memory and
        // not a copy of its own.
        EXPECT_EQ(b.image, r.image.data());
    }
}

TEST(BootFile, StrictImportsTurnNativeModeOff) {
    Read r = read_bytes(bootfmt::serialize(fixture()), true);
    ASSERT_EQ(r.error, nullptr);
    EXPECT_FALSE(r.boot.native);
}

// Reading only reads: what the capabilities word allows is the loader's to
// hand to the glue.
TEST(BootFile, ReadingLeavesTheProcessCapabilitiesAlone) {
    // Sets the process capabilities to a known 0 first, so the last check can tell whether reading
    // a file with capabilities 1 changed them.
    runtime_start(0);
    Read r = read_bytes(bootfmt::serialize(fixture()));
    ASSERT_EQ(r.error, nullptr);
    EXPECT_EQ(r.boot.capabilities, 1u);
    EXPECT_EQ(runtime_capabilities(), 0u);
}

// The tables alone: the reader stops where the image begins, and a regular
// file of the wrong size is refused before anything is read of the image.
TEST(BootFile, TablesComeWithoutTheImage) {
    kwtest::TempDir dir;
    const auto bytes = bootfmt::serialize(fixture());
    const std::string path = dir.write("boot.bin", bytes.data(), bytes.size());
    boot_file boot;
    // A null source asks for the tables alone.
    ASSERT_EQ(boot_read(path.c_str(), {}, &boot, nullptr), nullptr);
    EXPECT_EQ(boot.image, nullptr);
    EXPECT_EQ(boot.relocations.size(), 3u);
    // The SDK version is stored in the image, at procparam + 16, so it reads as 0 until the image
    // has been read.
    EXPECT_EQ(boot.sdk_version(), 0u);

    const std::string long_path = dir.write("long.bin", bytes.data(), bytes.size());
    {
        // Appending one byte leaves every table intact, so boot_read still succeeds below and only
        // check_size can notice the wrong length.
        std::FILE* f = std::fopen(long_path.c_str(), "ab");
        std::fputc(0, f);
        std::fclose(f);
    }
    boot_image_source source;
    ASSERT_EQ(boot_read(long_path.c_str(), {}, &boot, &source), nullptr);
    EXPECT_STREQ(source.check_size(boot), "incorrect memory image size");
}

// A pipe's size is not known: a file cut short or running long shows only as
// it is read, and the relocations read before a cut are still checked first.
TEST(BootFile, APipeIsCheckedAsItIsRead) {
    const auto bytes = bootfmt::serialize(fixture());
    bootfmt::BootImage bad = fixture();
    // Only kinds 0 to 2 exist. The fault is in the first entry, which has to be complete within
    // the 40 bytes kept by the cut.
    bad.relocations[0].kind = 3;
    const auto bad_bytes = bootfmt::serialize(bad);
    const std::size_t relocations = bootfmt::layout(bad).relocations;
    // The resize works in both directions: a smaller size drops the end, a larger one adds zero
    // bytes.
    auto cut = [](std::vector<std::uint8_t> v, std::size_t size) {
        v.resize(size, 0);
        return v;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> sent;
        const char* error;
    } cases[] = {
        {"whole", bytes, nullptr},
        {"image one byte short", cut(bytes, bytes.size() - 1), "incorrect memory image size"},
        {"image one byte long", cut(bytes, bytes.size() + 1), "incorrect memory image size"},
        {"cut inside the relocations", cut(bytes, relocations + 40), "truncated boot file"},
        {"a bad relocation, then the cut", cut(bad_bytes, relocations + 40), "bad relocation"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // A pipe holds a limited amount, so the bytes are written from a second thread while this
        // one reads. Writing everything first could block with nobody reading.
        std::thread writer([&] {
            for (std::size_t done = 0; done < c.sent.size();) {
                // A write to a pipe may take only part of the bytes, so the loop goes on from
                // where the last one stopped.
                const ssize_t n = write(fds[1], c.sent.data() + done, c.sent.size() - done);
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // Closing the write end is what gives the reader an end of file. Without it, reading a
            // file that was cut short would wait forever.
            close(fds[1]);
        });
        Read r;
        // Opening this path gives the reader the pipe through the same file name argument that a
        // regular file uses.
        const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
        r.error = read_whole(path, {}, &r);
        // The read end is closed only after the writer has finished. If the reader had given up
        // early and no read end were open, the next write would raise SIGPIPE and end the whole
        // test process.
        writer.join();
        close(fds[0]);
        // EXPECT_STREQ takes two null pointers as equal and a null as different from any text, so
        // the row that expects success needs no case of its own.
        EXPECT_STREQ(r.error, c.error) << c.what;
    }
}

using Edit = std::function<void(bootfmt::BootImage&)>;

TEST(BootFile, MalformedFilesGiveTheirMessage) {
    // Many limits are tested from just outside, such as 65 segments, 17 modules or 1000001
    // relocations. The count fields are set apart from the tables themselves, so the header can
    // promise more than the file holds.
    const struct {
        const char* what;
        Edit edit;
        const char* error;
    } cases[] = {
        {"magic", [](auto& b) { b.magic = "Q7PROBE6"; }, "bad boot file signature"},
        {"magic prefix", [](auto& b) { b.magic = "Q8PROBE5"; }, "bad boot file signature"},
        {"capabilities 2", [](auto& b) { b.capabilities = 2; }, "unknown runtime capabilities"},
        {"image size 0", [](auto& b) { b.image_size = 0; }, "boot file limits exceeded"},
        {"image size above 512 MiB", [](auto& b) { b.image_size = 0x20000001; }, "boot file limits exceeded"},
        {"entry past the image", [](auto& b) { b.entry = 3 * kPage; }, "boot file limits exceeded"},
        {"no segment", [](auto& b) { b.segment_count = 0; }, "boot file limits exceeded"},
        {"65 segments", [](auto& b) { b.segment_count = 65; }, "boot file limits exceeded"},
        {"too many relocations", [](auto& b) { b.relocation_count = 1000001; }, "boot file limits exceeded"},
        {"too many imports", [](auto& b) { b.import_count = 100001; }, "boot file limits exceeded"},
        {"no module", [](auto& b) { b.modules.clear(); }, "invalid module count"},
        {"17 modules", [](auto& b) { b.modules.assign(17, b.modules[0]); }, "invalid module count"},
        {"module init outside", [](auto& b) { b.modules[0].size = 0x20; }, "invalid linked module metadata"},
        {"module TLS id 1", [](auto& b) { b.modules[0].tls_id = 1; }, "invalid linked module metadata"},
        {"module TLS id 8", [](auto& b) { b.modules[0].tls_id = 8; }, "invalid linked module metadata"},
        {"module TLS above 1 MiB",
         [](auto& b) {
             b.modules[0].tls_id = 2;
             // One byte above 1 MiB. The id is set to 2 as well, since the fixture's module has id
             // 0 and the total should be the only thing wrong.
             b.modules[0].tls_total = (1 << 20) + 1;
         },
         "invalid linked module metadata"},
        {"TLS alignment 3", [](auto& b) { b.main_tls.align = 3; }, "invalid eboot TLS metadata"},
        {"TLS alignment 8192", [](auto& b) { b.main_tls.align = 8192; }, "invalid eboot TLS metadata"},
        {"TLS initialised above total", [](auto& b) { b.main_tls.init_size = 32; }, "invalid eboot TLS metadata"},
        {"binding count above import count", [](auto& b) { b.binding_count = 3; }, "invalid binding count"},
        {"duplicate binding",
         [](auto& b) { b.bindings.push_back({0, 0x80, 1}); },
         "invalid native binding"},
        {"binding of import 2", [](auto& b) { b.bindings[0].import_index = 2; }, "invalid native binding"},
        {"binding kind 3", [](auto& b) { b.bindings[0].kind = 3; }, "invalid native binding"},
        {"binding outside every module", [](auto& b) { b.modules[0].size = kPage; b.bindings[0].offset = kPage; },
         "invalid native binding"},
        {"segment not page aligned", [](auto& b) { b.segments[1].offset = kPage + 8; }, "bad segment"},
        {"segment past the image", [](auto& b) { b.segments[2].size = kPage + 1; }, "bad segment"},
        {"segment flags 8", [](auto& b) { b.segments[0].flags = 8; }, "bad segment"},
        {"unterminated import name", [](auto& b) { b.imports[1] = std::string(128, 'x'); }, "unterminated import name"},
        {"relocation crossing a segment end",
         [](auto& b) { b.relocations[0].where = 3 * kPage - 4; },
         "bad relocation"},
        {"relocation kind 3", [](auto& b) { b.relocations[0].kind = 3; }, "bad relocation"},
        {"image relocation with an addend", [](auto& b) { b.relocations[0].addend = 1; }, "bad relocation"},
        {"function import with an addend", [](auto& b) { b.relocations[1].addend = 8; }, "bad relocation"},
        {"import index past the names", [](auto& b) { b.relocations[1].value = 2; }, "bad relocation"},
        {"data addend equal to the page size", [](auto& b) { b.relocations[2].addend = kPage; }, "bad relocation"},
        {"module init in no segment",
         [](auto& b) {
             b.segments[0].size = 0; // a segment of size 0 is accepted but holds nothing
             // The binding at 0x40 lies in the same emptied segment. With it gone, the module's
             // init at 0x20 is what the message has to be about.
             b.bindings.clear();
         },
         "unmapped module metadata"},
        {"procparam crossing a segment end", [](auto& b) { b.procparam = 2 * kPage - 32; }, "unmapped procparam"},
        {"native export in no segment",
         [](auto& b) {
             b.segments[1].size = 0;
             // Kind 2 at an offset in the emptied segment. The procparam was in that page too, so
             // it moves to the data page, or it would be unmapped as well.
             b.bindings[0] = {0, kPage + 8, 2};
             b.procparam = 2 * kPage;
         },
         "unmapped native export"},
        {"native function in data", [](auto& b) { b.bindings[0].offset = 2 * kPage; }, "native function is not executable"},
        {"image one byte short", [](auto& b) { b.image_size = 3 * kPage + 1; }, "incorrect memory image size"},
        {"image one byte long",
         [](auto& b) {
             // Set explicitly so that the header goes on saying three pages while the file carries
             // one byte more.
             b.image_size = 3 * kPage;
             b.image.push_back(0);
         },
         "incorrect memory image size"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new fixture, so the edits do not add up.
        bootfmt::BootImage b = fixture();
        c.edit(b);
        EXPECT_EQ(error_of(b), c.error) << c.what;
    }
}

TEST(BootFile, EdgesThatAreAccepted) {
    // Most rows are the accepted side of a limit refused in the test above. A patch of 8 bytes at
    // 12280 ends exactly at 12288, the end of the data segment, while one that starts 4 bytes
    // later crosses it. In the same way 4095 passes as a data addend where 4096 does not, and 16
    // modules pass where 17 do not.
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"relocation ending exactly at a segment end", [](auto& b) { b.relocations[0].where = 3 * kPage - 8; }},
        {"data addend one below the page size", [](auto& b) { b.relocations[2].addend = kPage - 1; }},
        {"segment of size 0", [](auto& b) { b.segments.push_back({3 * kPage, 0, 0}); }},
        {"binding count equal to the import count", [](auto& b) { b.bindings.push_back({1, 0x80, 1}); }},
        {"image relocation to any value", [](auto& b) { b.relocations[0].value = ~0ull; }},
        {"TLS alignment 4096", [](auto& b) { b.main_tls.align = 4096; }},
        {"16 modules", [](auto& b) { b.modules.assign(16, b.modules[0]); }},
    };
    for (const auto& c : cases) {
        bootfmt::BootImage b = fixture();
        c.edit(b);
        EXPECT_EQ(error_of(b), "") << c.what;
    }
}

TEST(BootFile, CutFilesAreRefused) {
    const bootfmt::BootImage b = fixture();
    const auto bytes = bootfmt::serialize(b);
    // The cuts are placed relative to the start of each table, so they stay inside the intended
    // one if the tables before it change size.
    const bootfmt::Layout at = bootfmt::layout(b);
    // The message depends on where the file ends. Import names take 128 bytes each, so a cut at
    // 130 falls inside the second name. A cut at the image leaves all the tables complete, and
    // only the size check can refuse it.
    const struct {
        const char* what;
        std::size_t size;
        const char* error;
    } cases[] = {
        {"empty", 0, "bad boot file signature"},
        {"inside the magic", 5, "bad boot file signature"},
        {"inside the header", 20, "truncated boot file"},
        {"inside the capabilities", at.metadata - 3, "truncated boot file"},
        {"inside the metadata", at.metadata + 20, "truncated boot file"},
        {"inside the bindings", at.bindings + 8, "truncated boot file"},
        {"inside the segments", at.segments + 30, "truncated boot file"},
        {"inside the import names", at.imports + 130, "truncated import names"},
        {"inside the relocations", at.relocations + 40, "truncated boot file"},
        {"at the image", at.image, "incorrect memory image size"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.size)), c.error) << c.what;
    }
}

TEST(BootFile, HostileCountsAllocateNothingLarge) {
    // 1,000,000 relocations promised by a tiny file: refused from the file
    // size, before the table is reserved.
    bootfmt::BootImage b = fixture();
    // This is the largest count that the limits allow, one below the refused 1000001, so the
    // refusal has to come from comparing the count with the file's size.
    b.relocation_count = 1000000;
    EXPECT_EQ(error_of(b), "truncated boot file");
    b = fixture();
    // Again the largest count allowed. The binding is removed with its count, so the import names
    // are the table that runs short.
    b.import_count = 100000;
    b.binding_count = 0;
    b.bindings.clear();
    EXPECT_EQ(error_of(b), "truncated import names");
}

TEST(BootFile, MissingFile) {
    boot_file boot;
    // The path cannot be opened, so the message is about the file itself and not about its
    // contents.
    EXPECT_STREQ(boot_read("/nonexistent/boot.bin", {}, &boot, nullptr), "cannot open boot file; run prepare first");
}

TEST(BootFile, ReadsTheSampleGameOfEveryVersion) {
    for (unsigned version = 1; version <= 5; ++version) {
        const std::string path = kwtest::sample_dir() + "/boot-v" + std::to_string(version) + ".bin";
        Read r;
        const char* error = read_whole(path, {}, &r);
        ASSERT_EQ(error, nullptr) << path << ": " << error;
        const boot_file& boot = r.boot;
        EXPECT_EQ(boot.version, version);
        // Only the presence of imports and relocations is required, since their number belongs to
        // the game. What depends on the version, native mode and the SDK version, must follow the
        // same rule as in the fixture.
        EXPECT_GT(boot.import_count, 0u);
        EXPECT_GT(boot.relocations.size(), 0u);
        EXPECT_EQ(boot.native, version >= 3);
        EXPECT_EQ(boot.sdk_version(), version >= 3 ? 0x04508101u : 0u);
    }
}

} // namespace
