// The frame capture's arming, records and file, fed as the rasterizer and
// video out feed it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hostile_files.h"
#include "output.h"
#include "process.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace {

namespace Capture = Vulkan::FrameCapture;
namespace fs = std::filesystem;

// Drives the frame capture through its process-wide state: a request arms at the next flip, the
// first pass that draws to a registered display buffer starts recording, and the next such pass
// that is not a continuation ends it and writes one text file. The fixture gives each test its own
// directory through KW_CAPTURE_DIR, forces the state to idle and reads what the capture prints to
// stdout. The last two tests need no fixture, as they only ask the display buffer registry and the
// text formatting.
constexpr u64 kDisplay = 0x80000000;

VideoCore::ImageInfo Image(u64 address, vk::Format format = vk::Format::eB8G8R8A8Unorm, u32 width = 1920,
                           u32 height = 1080) {
    VideoCore::ImageInfo info;
    info.guest_address = address;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    return info;
}

void Pass(const VideoCore::ImageInfo& colour, const VideoCore::ImageInfo* depth = nullptr, std::string label = "") {
    const VideoCore::ImageInfo* colours[] = {&colour};
    Capture::BeginPass(colours, 1, depth, std::move(label));
}

// A capture directory of the test's own, and what the capture printed.
struct Fixture : testing::Test {
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. The directory is only
        // removed here, not made, so the capture has to create it.
        dir = fs::temp_directory_path() / ("kw_capture_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        setenv("KW_CAPTURE_DIR", dir.c_str(), 1);
        Capture::AddDisplayBuffer(kDisplay);
        // The state outlives a test, so one that stopped in mid-capture would otherwise leak into
        // the next.
        Capture::state = Capture::kIdle;
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // gtest allows one stdout capture at a time, so this one must end before the next SetUp
        // starts its own.
        testing::internal::GetCapturedStdout();
        Capture::state = Capture::kIdle;
        fs::remove_all(dir);
    }
    // Returns only what was printed since the last call: reading ends the gtest capture, so a new
    // one is started at once.
    std::string Output() {
        std::string text = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return text;
    }
    // A whole capture: the display pass, a dispatch, the display pass again.
    void WholeCapture(u64 presented) {
        Capture::Request();
        Capture::OnFlip(presented);
        const VideoCore::ImageInfo display = Image(kDisplay);
        Pass(display, nullptr, "first");
        Capture::Draw(0x11, 0x22, 6, 0);
        // The dispatch keeps the two display passes apart. Without it the second has the same
        // target as the first and would join it, and the capture would stay open.
        Capture::Dispatch(0x33, 4, 2, 1);
        Pass(display);
    }
    // Directory order is unspecified, so callers may rely on the count but not on positions. The
    // iterator throws when the directory does not exist.
    std::vector<fs::path> Files() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            files.push_back(entry.path());
        }
        return files;
    }
    fs::path dir;
};

TEST_F(Fixture, ACaptureRunsFromOneDisplayPassToTheNext) {
    Capture::Request();
    EXPECT_EQ(Output(), "Frame capture: Capturing the next frame...\n");
    Capture::OnFlip(0x123000);
    EXPECT_EQ(Output(), "Frame capture: armed\n");
    Capture::OnFlip(0x123000); // armed already
    EXPECT_EQ(Output(), "");
    const VideoCore::ImageInfo display = Image(kDisplay);
    const VideoCore::ImageInfo depth = Image(0x90000000, vk::Format::eD32Sfloat);
    Pass(display, &depth, "label of the pass");
    EXPECT_EQ(Capture::state, Capture::kCapturing);
    // An image is held as pending until the next draw or dispatch takes it, so this one lands in
    // the pass. The flag picks the word in the file: false gives "samples", true gives "writes".
    Capture::Sampled(Image(0xA0000000, vk::Format::eR8G8B8A8Unorm, 64, 32), false);
    const float constants[3] = {1.0f, 0.5f, -2.0f};
    Capture::Buffer(0x5, 2, 0xB000, constants, sizeof constants);
    // The last two arguments multiply into the index count: 6 * 2 gives the 12 in the expected
    // text.
    Capture::Draw(0x11, 0x22, 6, 2);
    Capture::Note("note text");
    Capture::Dispatch(0x33, 4, 2, 1);
    Capture::Sampled(Image(0xA0000000, vk::Format::eR8G8B8A8Unorm, 64, 32), true);
    // Same shader as the dispatch before, so both count in record #1. Its note keeps the first
    // one's groups, 4x2x1, and 8x8x1 does not appear.
    Capture::Dispatch(0x33, 8, 8, 1);
    Pass(display, &depth); // after the dispatch: not a continuation
    EXPECT_EQ(Capture::state, Capture::kIdle);

    const std::vector<fs::path> files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // Date and time alone have a resolution of one second. The number after them lets the second
    // capture below get a file of its own.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(frame_\d{8}-\d{6}_\d+\.txt)"))) << name;
    EXPECT_EQ(Output(), "Frame capture: 2 passes written to " + files[0].string() + "\nFrame capture: Frame captured (2 passes): " +
                            files[0].string() + "\n");
    // Lines are grouped by kind and not by call order: the note comes before the buffer though it
    // was made after it. The display pass that ended the capture is not listed.
    EXPECT_EQ(kwtest::read_file(files[0].string()),
              "presented buffer 0x123000\n"
              "\n#0 PASS draws 1 (indices 12), vs/ps 0000000000000011 0000000000000022\n"
              "  color0 0x80000000 B8G8R8A8Unorm 1920x1080\n"
              "  depth  0x90000000 D32Sfloat 1920x1080\n"
              "  label of the pass\n"
              "  samples 0xa0000000 R8G8B8A8Unorm 64x32\n"
              "  note: note text\n"
              "  buffer stage 0000000000000005 slot 2 at 0xb000 size 12:\n"
              "    [  0]            1          0.5           -2\n"
              "\n#1 COMPUTE dispatches 2, cs 0000000000000033\n"
              "  writes  0xa0000000 R8G8B8A8Unorm 64x32\n"
              "  note: groups 4x2x1\n");

    // After a flip without a buffer the capture names none.
    WholeCapture(0);
    const std::vector<fs::path> more = Files();
    ASSERT_EQ(more.size(), 2u);
    for (const fs::path& file : more) {
        if (file != files[0]) {
            EXPECT_TRUE(kwtest::read_file(file.string()).starts_with("presented buffer 0\n"));
        }
    }
}

TEST_F(Fixture, PassesJoinWhileTheirTargetsStayAndListsAreBounded) {
    // Set by hand to skip request and flip. The colour target below is no display buffer, so no
    // pass here ends the capture.
    Capture::state = Capture::kCapturing;
    // Counts are taken relative to this, so the test does not depend on what the list already
    // holds.
    const std::size_t before = Capture::Records().size();
    const VideoCore::ImageInfo colour = Image(0x1000000, vk::Format::eR8G8B8A8Unorm, 256, 256);
    const VideoCore::ImageInfo depth_a = Image(0x2000000, vk::Format::eD32Sfloat, 256, 256);
    const VideoCore::ImageInfo depth_b = Image(0x3000000, vk::Format::eD32Sfloat, 256, 256);
    Pass(colour, &depth_a, "a");
    Pass(colour, &depth_a, "dropped label");
    ASSERT_EQ(Capture::Records().size(), before + 1);
    EXPECT_EQ(Capture::Records().back().label, "a");
    // The colour target is the same, but another depth target is enough to start a new record.
    Pass(colour, &depth_b);
    ASSERT_EQ(Capture::Records().size(), before + 2);

    // Offers 100 distinct images and the hash pairs (1,2) to (9,10). The first four draws fill the
    // eight hash places, so 9 and 10 are dropped, while the draw and index counts go on to 5 and 5
    // * 3 = 15.
    for (u64 i = 0; i < 5; ++i) {
        for (u32 n = 0; n < 20; ++n) {
            Capture::Sampled(Image(0x4000000 + (i * 20 + n) * 0x10000), false);
        }
        Capture::Draw(2 * i + 1, 2 * i + 2, 3, 1); // ten distinct hashes
    }
    const Capture::Record& pass = Capture::Records().back();
    EXPECT_EQ(pass.count, 5u);
    EXPECT_EQ(pass.indices, 15u);
    EXPECT_EQ(pass.hashes, (std::vector<u64>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(pass.images.size(), Capture::kMaxImages);
    // A draw empties the pending list even when the record has no room left for its images.
    EXPECT_EQ(Capture::PendingImages(), 0u);
    // Pending images stop at 64.
    for (u32 n = 0; n < 70; ++n) {
        Capture::Sampled(Image(0x9000000 + n * 0x10000), false);
    }
    EXPECT_EQ(Capture::PendingImages(), Capture::kMaxPendingImages);
    Capture::state = Capture::kIdle;
    Capture::Dispatch(1, 1, 1, 1); // not capturing: the pending lists go
    EXPECT_EQ(Capture::PendingImages(), 0u);
}

TEST_F(Fixture, ARequestDuringACaptureStartsTheNextOne) {
    Capture::Request();
    Capture::Request(); // two requests before one flip: one capture
    Capture::OnFlip(kDisplay);
    const VideoCore::ImageInfo display = Image(kDisplay);
    Pass(display);
    Capture::Request();
    Capture::OnFlip(kDisplay); // capturing: the request waits
    EXPECT_EQ(Capture::state, Capture::kCapturing);
    // Another target in between makes the next display pass a new one, which ends the capture.
    Pass(Image(0x1000000));
    Pass(display);
    EXPECT_EQ(Capture::state, Capture::kIdle);
    Output();
    // This flip takes up the request that was made during the capture.
    Capture::OnFlip(kDisplay);
    EXPECT_EQ(Output(), "Frame capture: armed\n");
    EXPECT_EQ(Capture::state, Capture::kArmed);
    Pass(display);
    Capture::Dispatch(1, 1, 1, 1);
    Pass(display);
    EXPECT_EQ(Capture::state, Capture::kIdle);
    Capture::OnFlip(kDisplay); // the two first requests made one capture
    EXPECT_EQ(Capture::state, Capture::kIdle);
    EXPECT_EQ(Files().size(), 2u);
}

TEST_F(Fixture, AnUnwritableDirectoryFailsTheCaptureOnly) {
    // A regular file where a directory is needed makes the open fail for root too, which
    // permission bits would not. It lies beside the fixture's directory, so TearDown does not
    // remove it and the test does so itself.
    const fs::path blocker = dir.string() + "_file";
    std::ofstream{blocker} << "not a directory";
    const fs::path inside = blocker / "captures";
    setenv("KW_CAPTURE_DIR", inside.c_str(), 1);
    WholeCapture(0);
    const std::string out = Output();
    const std::regex failed("Frame capture: cannot write (" + inside.string() +
                            R"(/frame_\S+\.txt) \(open: Not a directory\)\n$)");
    EXPECT_TRUE(std::regex_search(out, failed)) << out;
    EXPECT_EQ(Capture::state, Capture::kIdle);
    fs::remove(blocker);

    // A second capture in the same process shows that the failed one left nothing behind that
    // blocks the next.
    setenv("KW_CAPTURE_DIR", dir.c_str(), 1);
    WholeCapture(0);
    EXPECT_EQ(Files().size(), 1u);
}

// A full disk: the capture's write fails, no torn file stays, one line.
TEST_F(Fixture, AFullDiskLeavesNoTornCaptureAndOneLine) {
    const kwtest::Result r = kwtest::run_in_child([&] {
        // An empty string means the mount worked. Otherwise the reason is printed and status 77
        // makes the parent skip the test.
        if (const std::string why = kwtest::MountSmallTmpfs(dir.string(), 16 * 1024); !why.empty()) {
            std::printf("no tmpfs: %s\n", why.c_str());
            return 77;
        }
        kwtest::FillUp(dir.string());
        WholeCapture(0);
        // Stdout may be buffered in the child, and the parent matches the message in r.out.
        std::fflush(stdout);
        for (const fs::path& file : Files()) {
            // Only capture names count, since the files that fill the disk may lie in the same
            // directory.
            if (file.filename().string().starts_with("frame_")) {
                return 1;
            }
        }
        return 0;
    });
    if (r.status == 77) {
        GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(r.status, 0) << "a torn capture was left\n" << r.out << r.err;
    const std::regex failed("Frame capture: cannot write (" + dir.string() +
                            R"(/frame_\S+\.txt) \(write: No space left on device\)\n$)");
    EXPECT_TRUE(std::regex_search(r.out, failed)) << r.out;
    // First and last match are the same, so there is one message; the search above has already
    // shown that there is at least one.
    EXPECT_EQ(r.out.find("cannot write"), r.out.rfind("cannot write")) << "one line\n" << r.out;
}

TEST(FrameCaptureRegistry, TheSeventeenthDisplayBufferIsKnown) {
    // Seventeen addresses 16 MiB apart: a table of sixteen entries would lose the last.
    for (u64 i = 0; i < 17; ++i) {
        Capture::AddDisplayBuffer(0x7000000000 + i * 0x1000000);
    }
    Capture::AddDisplayBuffer(0x7000000000); // listed once
    for (u64 i = 0; i < 17; ++i) {
        EXPECT_TRUE(Capture::IsDisplayBuffer(0x7000000000 + i * 0x1000000)) << i;
    }
    EXPECT_FALSE(Capture::IsDisplayBuffer(0x7000000000 + 17 * 0x1000000));
}

TEST(FrameCaptureText, BufferDumpsAndTargets) {
    std::vector<float> values(500, 1.5f);
    const std::string dump = Capture::FormatBuffer(0xAB, 3, 0x1000, values.data(), 2000);
    const std::vector<std::string> lines = kwtest::lines_of(dump);
    // One header and 32 rows of 8 floats: the dump stops after 256 of the 500 values, while the
    // header still gives the full 2000 bytes.
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "  buffer stage 00000000000000ab slot 3 at 0x1000 size 2000:");
    // A row starts with the index of its first float, so the last of the 32 has 31 * 8 = 248.
    EXPECT_EQ(lines[32].substr(0, 9), "    [248]");
    EXPECT_EQ(lines[32].size(), 9u + 8 * 13);
    const float six[2] = {0.25f, 9.0f};
    // Six bytes hold one whole float, so the second value is left out.
    EXPECT_EQ(Capture::FormatBuffer(0, 0, 0, six, 6), "  buffer stage 0000000000000000 slot 0 at 0x0 size 6:\n    [  0]         0.25");

    EXPECT_EQ(Capture::Describe({0x80000000, static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 1920, 1080}),
              "0x80000000 B8G8R8A8Unorm 1920x1080");
    // A target without an address prints as a dash.
    EXPECT_EQ(Capture::Describe({}), "-");
    // A value that is no vk::Format still prints, with its number in hex.
    EXPECT_EQ(Capture::Describe({0x10, 0x7abc, 1, 1}), "0x10 invalid ( 7abc ) 1x1");
}

} // namespace
