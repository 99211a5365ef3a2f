// The media player as the game calls it: creation, the routing of its
// callbacks, source kinds from paths, null and early calls, the stubs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "fake_guest.h"

namespace {

using namespace Libraries::AvPlayer;
using AvPlayerTest::FakeGuest;

// The codes have the top bit set, so they are negative as s32; the casts let them compare equal to
// what the calls return.
constexpr s32 kInvalid = static_cast<s32>(0x806A0001);
constexpr s32 kFailed = static_cast<s32>(0x806A0002);
constexpr s32 kNotSupported = static_cast<s32>(0x806A0004);

// Runs the call and returns what it wrote to stderr. GoogleTest allows one stderr capture at a
// time, so calls to this must not be nested.
std::string Captured(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// Looks through the log entries of the given level for one whose line ends with the message. Only
// the end is compared, so whatever the logger puts between the level and the message does not
// matter. A last line without a newline still works, because the length then runs to the end of
// the string.
bool Logged(const std::string& log, const std::string& level, const std::string& message) {
    for (std::size_t at = log.find("GPU [Lib.AvPlayer] <" + level + ">"); at != std::string::npos;
         at = log.find("GPU [Lib.AvPlayer] <" + level + ">", at + 1)) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

// Both ways of creating a player must refuse the same incomplete records. The plain call can only
// answer with a null handle, while the extended one returns an error code and leaves the handle
// null.
TEST(AvPlayerInit, NullRecordOrMissingAllocatorGivesNoPlayer) {
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayerHandle handle = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &handle), kInvalid);
    AvPlayerInitDataEx ex{};
    EXPECT_EQ(sceAvPlayerInitEx(&ex, nullptr), kInvalid);

    FakeGuest guest;
    // Each round starts from a full record and clears one of the four allocator callbacks, so
    // every callback is shown to be required by itself.
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        AvPlayerInitData data = guest.InitData(true);
        void** slots[] = {reinterpret_cast<void**>(&data.memory_replacement.allocate),
                          reinterpret_cast<void**>(&data.memory_replacement.deallocate),
                          reinterpret_cast<void**>(&data.memory_replacement.allocate_texture),
                          reinterpret_cast<void**>(&data.memory_replacement.deallocate_texture)};
        *slots[missing] = nullptr;
        // Starts as a non-null value so that the null seen below has to come from the call.
        AvPlayerHandle made = reinterpret_cast<AvPlayerHandle>(1);
        const std::string log = Captured([&] { made = sceAvPlayerInit(&data); });
        EXPECT_EQ(made, nullptr);
        EXPECT_TRUE(Logged(log, "Error", "All allocators are required for AvPlayer Initialisation.")) << log;

        AvPlayerInitDataEx extended{};
        extended.memory_replacement = data.memory_replacement;
        handle = nullptr;
        const std::string ex_log = Captured([&] { EXPECT_EQ(sceAvPlayerInitEx(&extended, &handle), kInvalid); });
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(Logged(ex_log, "Error", "All allocators are required for AvPlayer Initialisation.")) << ex_log;
    }
}

// Builds the extended record byte by byte at fixed offsets, so a field that moves in the struct is
// caught even if the code using the struct still compiles.
TEST(AvPlayerInit, ExtendedRecordIsReadAtItsOffsets) {
    FakeGuest guest;
    const AvPlayerInitData plain = guest.InitData(true);
    // The bytes are read as a struct that holds pointers, so the array needs pointer alignment.
    alignas(8) u8 bytes[sizeof(AvPlayerInitDataEx)];
    std::memset(bytes, 0x5A, sizeof bytes); // what is not read stays garbage
    const char language[] = "jpn!";
    auto put = [&](std::size_t at, const auto& value) { std::memcpy(bytes + at, &value, sizeof value); };
    // The memory group starts at 8 and the file group at 48; each has an object pointer and four
    // callbacks, 40 bytes, so the event object follows at 88.
    put(8, plain.memory_replacement);
    put(48, plain.file_replacement);
    void* event_object = &guest.opens;
    put(88, event_object);
    AvPlayerEventCallback callback = [](void*, s32, s32, void*) {};
    put(96, callback);
    // Passes the address of the first character, so the pointer is stored; passing the array
    // itself would copy its characters into the record.
    put(104, &language[0]);
    put(164, s32{7});
    put(168, u8{1});

    AvPlayerHandle handle = nullptr;
    ASSERT_EQ(sceAvPlayerInitEx(reinterpret_cast<const AvPlayerInitDataEx*>(bytes), &handle), 0);
    ASSERT_NE(handle, nullptr);
    const AvPlayerInitData& routed = handle->RoutedInitData();
    EXPECT_EQ(routed.event_replacement.object_ptr, event_object);
    EXPECT_EQ(routed.event_replacement.event_callback, callback);
    // Compares pointers, not text: the routed record keeps the game's own language pointer.
    EXPECT_EQ(routed.default_language, language);
    EXPECT_EQ(routed.num_output_video_framebuffers, 7);
    EXPECT_EQ(routed.auto_start, 1);
    // The source record is filled with 0x5A outside the fields set above, so zeros here show that
    // no garbage is carried into the routed record.
    EXPECT_EQ(routed.unused0, 0u);
    EXPECT_EQ(routed.unused1, 0u);
    // Both groups route through the player.
    EXPECT_EQ(routed.memory_replacement.object_ptr, handle);
    // Event callbacks keep the game's object, but memory and file callbacks get the player as
    // theirs, because the player forwards them.
    EXPECT_EQ(routed.file_replacement.object_ptr, handle);
    EXPECT_EQ(sceAvPlayerClose(handle), 0);
}

TEST(AvPlayerRouting, FileGroupWithoutReadAtOffsetIsAllZero) {
    FakeGuest guest;
    AvPlayerInitData data = guest.InitData(true);
    // One missing callback disables the whole file group: the routed copy must be zero throughout,
    // object pointer included, while memory routing goes on as usual.
    data.file_replacement.read_offset = nullptr;
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    const AvPlayerFileReplacement& file = handle->RoutedInitData().file_replacement;
    const AvPlayerFileReplacement zero{};
    EXPECT_EQ(std::memcmp(&file, &zero, sizeof zero), 0);
    EXPECT_EQ(handle->RoutedInitData().memory_replacement.object_ptr, handle);
    sceAvPlayerClose(handle);
}

// Calls the routed callbacks the way the player's own code would, with the handle as object, and
// checks that the guest receives the same arguments but its own object.
TEST(AvPlayerRouting, EveryCallbackReachesTheGamesWithTheGamesObject) {
    FakeGuest guest;
    guest.file = std::vector<u8>(100, 7);
    AvPlayerInitData data = guest.InitData(true);
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    const AvPlayerInitData& routed = handle->RoutedInitData();
    const AvPlayerMemAllocator& memory = routed.memory_replacement;
    const AvPlayerFileReplacement& file = routed.file_replacement;
    ASSERT_EQ(memory.object_ptr, handle);
    ASSERT_EQ(file.object_ptr, handle);

    // The arguments after the object are alignment, then size. The two allocations use different
    // values and different callbacks, so swapped arguments or a mixed-up texture route would show.
    void* plain = memory.allocate(memory.object_ptr, 16, 100);
    void* texture = memory.allocate_texture(memory.object_ptr, 256, 4096);
    ASSERT_EQ(guest.Allocations().size(), 2u);
    EXPECT_EQ(guest.Allocations()[0].address, plain);
    EXPECT_FALSE(guest.Allocations()[0].texture);
    EXPECT_EQ(guest.Allocations()[0].alignment, 16u);
    EXPECT_EQ(guest.Allocations()[0].size, 100u);
    EXPECT_TRUE(guest.Allocations()[1].texture);
    EXPECT_EQ(guest.Allocations()[1].alignment, 256u);
    EXPECT_EQ(guest.Allocations()[1].size, 4096u);
    memory.deallocate(memory.object_ptr, plain);
    memory.deallocate_texture(memory.object_ptr, texture);
    EXPECT_EQ(guest.Freed(), (std::vector<void*>{plain, texture}));
    // The calls above passed the handle, yet the guest has to see its own address: the routing
    // swaps the object back.
    EXPECT_EQ(guest.memory_object.load(), &guest);

    const char* path = "/app0/movie.mp4";
    EXPECT_EQ(file.open(file.object_ptr, path), 3);
    // The path pointer itself is expected, so the routing hands it on without making a copy.
    EXPECT_EQ(guest.opened_pointer, path);
    u8 buffer[10] = {};
    // Ten bytes from offset 95 of a 100-byte file leave only 5; the guest's short count must come
    // back unchanged, and buffer[4] is the last byte filled.
    EXPECT_EQ(file.read_offset(file.object_ptr, buffer, 95, 10), 5);
    EXPECT_EQ(guest.read_positions, (std::vector<u64>{95}));
    EXPECT_EQ(buffer[4], 7);
    EXPECT_EQ(file.size(file.object_ptr), 100u);
    EXPECT_EQ(file.close(file.object_ptr), 0);
    EXPECT_EQ(guest.closes.load(), 1);
    EXPECT_EQ(guest.file_object.load(), &guest);
    sceAvPlayerClose(handle);
}

// The guest's callbacks need not be thread-safe, so the player has to serialize them. The fake
// guest sets overlapped when it sees two calls at once.
TEST(AvPlayerRouting, FileCallbacksFromTwoThreadsNeverOverlap) {
    FakeGuest guest;
    guest.file = std::vector<u8>(4096, 1);
    guest.read_spin = 200;
    AvPlayerInitData data = guest.InitData(true);
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    const AvPlayerFileReplacement file = handle->RoutedInitData().file_replacement;
    // Mixes two different callbacks, so one lock per callback would not be enough: a read on one
    // thread must also keep out a size query on the other.
    auto reader = [&] {
        u8 buffer[64];
        for (int i = 0; i < 300; ++i) {
            file.read_offset(file.object_ptr, buffer, static_cast<u64>(i), sizeof buffer);
            file.size(file.object_ptr);
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    // Two threads with 300 reads each: serializing the calls must not drop any.
    EXPECT_EQ(guest.reads.load(), 600);
    EXPECT_FALSE(guest.overlapped.load());
    sceAvPlayerClose(handle);
}

TEST(AvPlayerSource, TypeFromThePath) {
    const struct {
        const char* path;
        u32 type;
    } cases[] = {
        {"/app0/movie/OPENING.MP4", 1},
        {"/app0/a.M4V", 1},
        {"/app0/a.m3d", 1},
        {"/app0/a.m4a", 1},
        {"/app0/a.mov", 1},
        {"/app0/list.m3u8", 8},
        {"/app0/movie", 0},
        {"", 0},
        {"/app0/dir.old/file", 0},
        {"/app0/a.avi", 0},
        {"http://h/a.mp4?x=1.m3u8", 1},
        {"http://h/a.m3u8#f", 8},
        {"http://h/a.m3u8?x.mp4", 8},
        {"a.mp4?x", 0}, // not a URL: nothing is cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<u32>(GetSourceType(c.path)), c.type) << c.path;
    }
}

// Both ways of adding a source must refuse a playlist with the code for unsupported input, not the
// one for a bad argument.
TEST(AvPlayerSource, HttpLiveStreamingIsRefused) {
    FakeGuest guest;
    AvPlayerInitData data = guest.InitData(false);
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    s32 result = 0;
    const std::string log = Captured([&] { result = sceAvPlayerAddSource(handle, "http://h/a.m3u8#f"); });
    EXPECT_EQ(result, kNotSupported);
    EXPECT_TRUE(Logged(log, "Error", "HTTP Live Streaming is not implemented")) << log;

    const char url[] = "http://h/b.m3u8";
    AvPlayerSourceDetails details{};
    details.path = url;
    // The length leaves out the terminating null: sizeof is 16 here, the path has 15 characters.
    details.length = sizeof url - 1;
    EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 0, &details), kNotSupported);
    sceAvPlayerClose(handle);
}

TEST(AvPlayerCalls, NullHandlesAndEarlyCalls) {
    // This call returns 64 bits, so the negative 32-bit error code arrives sign-extended, with the
    // upper half all ones.
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), 0xFFFFFFFF806A0001ull);
    AvPlayerFrameInfo frame{};
    AvPlayerFrameInfoEx frame_ex{};
    AvPlayerStreamInfo stream{};
    AvPlayerPostInitData post{};
    // Holds the calls that report a null handle through an s32 result; those that return a bool or
    // a time are checked apart from it.
    const struct {
        const char* name;
        std::function<s32()> call;
    } null_handle[] = {
        {"AddSource", [] { return sceAvPlayerAddSource(nullptr, "/app0/a.mp4"); }},
        {"Close", [] { return sceAvPlayerClose(nullptr); }},
        {"DisableStream", [] { return sceAvPlayerDisableStream(nullptr, 0); }},
        {"EnableStream", [] { return sceAvPlayerEnableStream(nullptr, 0); }},
        {"GetStreamInfo", [&] { return sceAvPlayerGetStreamInfo(nullptr, 0, &stream); }},
        {"JumpToTime", [] { return sceAvPlayerJumpToTime(nullptr, 0); }},
        {"Pause", [] { return sceAvPlayerPause(nullptr); }},
        {"PostInit", [&] { return sceAvPlayerPostInit(nullptr, &post); }},
        {"Resume", [] { return sceAvPlayerResume(nullptr); }},
        {"SetAvSyncMode", [] { return sceAvPlayerSetAvSyncMode(nullptr, AvPlayerAvSyncMode::Default); }},
        {"SetLooping", [] { return sceAvPlayerSetLooping(nullptr, true); }},
        {"SetTrickSpeed", [] { return sceAvPlayerSetTrickSpeed(nullptr, 1); }},
        {"Start", [] { return sceAvPlayerStart(nullptr); }},
        {"Stop", [] { return sceAvPlayerStop(nullptr); }},
        {"StreamCount", [] { return sceAvPlayerStreamCount(nullptr); }},
    };
    for (const auto& c : null_handle) {
        s32 result = 0;
        // The capture only keeps the calls' log output off the console; its text is not used.
        Captured([&] { result = c.call(); });
        EXPECT_EQ(result, kInvalid) << c.name;
    }
    // These calls return a bool, so a null handle can only be reported as false.
    EXPECT_FALSE(sceAvPlayerGetAudioData(nullptr, &frame));
    EXPECT_FALSE(sceAvPlayerGetVideoData(nullptr, &frame));
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(nullptr, &frame_ex));
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));

    FakeGuest guest;
    AvPlayerInitData data = guest.InitData(false);
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    // From here on the handle is valid and the other arguments are not, so a check of the handle
    // alone would not pass.
    EXPECT_FALSE(sceAvPlayerGetAudioData(handle, nullptr));
    EXPECT_FALSE(sceAvPlayerGetVideoData(handle, nullptr));
    EXPECT_FALSE(sceAvPlayerGetVideoDataEx(handle, nullptr));
    EXPECT_EQ(sceAvPlayerGetStreamInfo(handle, 0, nullptr), kInvalid);
    EXPECT_EQ(sceAvPlayerPostInit(handle, nullptr), kInvalid);
    // A null path is never read.
    EXPECT_EQ(sceAvPlayerAddSource(handle, nullptr), kInvalid);
    AvPlayerSourceDetails details{};
    // A length without a path: the null pointer has to be noticed before the length is used.
    details.length = 12;
    EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 0, &details), kInvalid);
    EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 0, nullptr), kInvalid);
    const char path[] = "/app0/a.mp4";
    details.path = path;
    details.length = sizeof path - 1;
    EXPECT_EQ(sceAvPlayerAddSourceEx(handle, 1, &details), kInvalid); // only URI type 0

    // Before any source.
    std::string log = Captured([&] { EXPECT_EQ(sceAvPlayerSetLooping(handle, true), kFailed); });
    EXPECT_TRUE(Logged(log, "Error", "Could not set loop flag. No source.")) << log;
    log = Captured([&] { EXPECT_EQ(sceAvPlayerStreamCount(handle), kFailed); });
    EXPECT_TRUE(Logged(log, "Error", "Could not get stream count. No source.")) << log;
    // The current time is the exception: without a source it is 0, not an error code.
    log = Captured([&] { EXPECT_EQ(sceAvPlayerCurrentTime(handle), 0u); });
    EXPECT_EQ(sceAvPlayerStart(handle), kFailed);
    EXPECT_EQ(sceAvPlayerStop(handle), kFailed);
    EXPECT_FALSE(sceAvPlayerIsActive(handle));
    EXPECT_FALSE(sceAvPlayerGetVideoData(handle, &frame));
    // Post-initialization and the sync mode are accepted before a source exists.
    EXPECT_EQ(sceAvPlayerPostInit(handle, &post), 0);
    EXPECT_EQ(sceAvPlayerSetAvSyncMode(handle, AvPlayerAvSyncMode::None), 0);
    EXPECT_EQ(sceAvPlayerClose(handle), 0);
}

TEST(AvPlayerCalls, StubsLogTheirLineAtErrorLevelAndSucceed) {
    FakeGuest guest;
    AvPlayerInitData data = guest.InitData(false);
    AvPlayerHandle handle = sceAvPlayerInit(&data);
    ASSERT_NE(handle, nullptr);
    // The texts are matched as the end of the line, so the rows that carry an argument also check
    // that its value is printed: 1500 for the jump, 2 for the speed.
    const struct {
        const char* line;
        std::function<s32()> call;
    } cases[] = {
        {"(STUBBED) called", [] { return sceAvPlayerChangeStream(); }},
        {"(STUBBED) called", [&] { return sceAvPlayerDisableStream(handle, 1); }},
        {"(STUBBED) called, time (msec) = 1500", [&] { return sceAvPlayerJumpToTime(handle, 1500); }},
        {"(STUBBED) called", [] { return sceAvPlayerSetLogCallback(nullptr, nullptr); }},
        {"(STUBBED) called speed = 2", [&] { return sceAvPlayerSetTrickSpeed(handle, 2); }},
        {"(STUBBED) called", [] {
             // The format has no conversions, so an empty argument list is enough.
             va_list none{};
             return sceAvPlayerVprintf("x", none);
         }},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the expected 0 has to come from the call.
        s32 result = -1;
        const std::string log = Captured([&] { result = c.call(); });
        EXPECT_EQ(result, 0) << c.line;
        EXPECT_TRUE(Logged(log, "Error", c.line)) << log;
    }
    sceAvPlayerClose(handle);
}

} // namespace
