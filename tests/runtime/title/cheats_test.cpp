// The cheats: their targets found by signature in the synthetic image of
// patch_test_image.h, and the holder thread keeping values in place while a
// game thread changes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cheats.h"
#include "m2_state.h"
#include "patch_test_image.h"
#include "room_state.h"

namespace {

using namespace patch_image;
using kwtest::run_in_child;

// These three are atomic because the holder thread reads or bumps them while the test's thread
// uses them. The tests set them only inside the child, so each test starts from zero.
std::atomic<std::uint32_t> menu_mask{0};
std::atomic<int> in_room{0};
std::atomic<int> holder_passes{0};

// The holder's menu source. Counting each call is how the tests see the holder's passes from
// outside.
std::uint32_t test_mask() {
    holder_passes.fetch_add(1);
    return menu_mask.load();
}
int test_room() { return in_room.load(); }

// Two whole passes of the holder after now, so that it has seen what was
// just set.
void wait_two_passes() {
    // The count goes up when a pass asks for the mask, so pass number start may be half done and
    // have missed the latest change. Once start + 3 is reached, passes start + 1 and start + 2
    // have run from beginning to end.
    const int start = holder_passes.load();
    while (holder_passes.load() < start + 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The holder and the game thread write the same fields at the same time, so the tests read and
// write them atomically. Relaxed order is enough, since no field's value vouches for another's.
std::uint32_t word(const std::uint8_t* p) { return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(p), __ATOMIC_RELAXED); }
float value(const std::uint8_t* p) { return __builtin_bit_cast(float, word(p)); }
void set(std::uint8_t* p, float v) { __atomic_store_n(reinterpret_cast<std::uint32_t*>(p), __builtin_bit_cast(std::uint32_t, v), __ATOMIC_RELAXED); }

// True once check() holds, within 2 s.
bool eventually(const std::function<bool()>& check) {
    // Counts sleeps, not clock time, so a busy machine may take longer than 2 s. On a timeout it
    // returns false, and the caller prints that or goes on to a check that shows it.
    for (int i = 0; i < 2000; ++i) {
        if (check()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(Cheats, FindsPlayerRecordAndSaveBlock) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        // The search happens here; the two getters below only have an answer after it.
        runtime_cheats_configure(image, loaded_boot().image_size);
        std::printf("%d %d\n", runtime_cheats_player_record() == image + kPlayer ? 1 : 0,
                    runtime_save_block() == image + kSave ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cheats: player table at image offset 0x4000\nCheats: save data at image offset 0x5000\n1 1\n");
}

TEST(Cheats, MissingOrAmbiguousSignatures) {
    struct Case {
        const char* name;
        // Spoils one thing in a fresh copy of the image.
        std::function<void(bootfmt::BootImage&)> change;
        const char* expected;
    };
    const char* no_player = "Cheats: the player table was not found in this game build: no health or breath cheats\n";
    const char* no_grolm = "Cheats: the grolm records were not found in this game build: no grolm unlock\n";
    const std::string player_line = "Cheats: player table at image offset 0x4000\n";
    const std::string save_line = "Cheats: save data at image offset 0x5000\n";
    // A missing target is reported ahead of the ones found, which is why the save line comes
    // second here and the player line comes second in grolm_gone.
    const std::string ambiguous = std::string(no_player) + save_line;
    const std::string grolm_gone = std::string(no_grolm) + player_line;
    const std::string both_gone = std::string(no_player) + no_grolm;
    // The strings above must outlive this table, which keeps only their c_str() pointers. A second
    // copy at kSpare makes a signature match twice, and one 0x90 byte makes it match nowhere; both
    // count as not found. The bounds are tight: at kImageBytes - kSaveBlockBytes + 1 the save
    // block would end one byte past the image.
    const Case cases[] = {
        {"a field read twice", [](auto& b) { shapes::put(b.image, kSpare, shapes::player_reads()[1]); }, ambiguous.c_str()},
        {"a field read missing", [](auto& b) { b.image[kPlayerReads + 0x80] = 0x90; }, ambiguous.c_str()},
        {"player record past the image",
         [](auto& b) { shapes::put_rip(b.image, kPlayerTable, shapes::player_table(), kImageBytes - 200); },
         ambiguous.c_str()},
        {"a grolm read missing", [](auto& b) { b.image[kGrolmReads + 0x40] = 0x90; }, grolm_gone.c_str()},
        {"save block past the image",
         [](auto& b) { shapes::put_rip(b.image, kSaveShape, shapes::save_block(), kImageBytes - kSaveBlockBytes + 1); },
         grolm_gone.c_str()},
        {"save block before the image",
         [](auto& b) {
             // Little-endian 0x80000000, as a signed 32-bit displacement -2147483648: it points 2
             // GiB back, well before the image's first byte.
             const std::uint8_t far_back[4] = {0x00, 0x00, 0x00, 0x80};
             std::memcpy(b.image.data() + kSaveShape + 6, far_back, 4);
         },
         grolm_gone.c_str()},
        {"nothing", [](auto& b) { b.image.assign(b.image.size(), 0); }, both_gone.c_str()},
    };
    for (const Case& c : cases) {
        bootfmt::BootImage b = image();
        c.change(b);
        // Built after the change, since the boot file is made from b.
        BootFile boot(b);
        const kwtest::Result r = run_in_child([&] {
            std::uint8_t* image = load(boot);
            runtime_cheats_configure(image, loaded_boot().image_size);
            return 0;
        });
        EXPECT_EQ(r.out, c.expected) << c.name;
    }
}

// In the child: configure and start the holder on the test's menu and room.
std::uint8_t* start_holder(const BootFile& boot) {
    std::uint8_t* image = load(boot);
    // Set before the thread starts, so that its first pass already asks the test's menu and room.
    runtime_cheats_set_sources(test_mask, test_room);
    runtime_cheats_configure(image, loaded_boot().image_size);
    runtime_cheats_start();
    return image;
}

TEST(Cheats, HeldValuesComeBackWhileTheGameChangesThem) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = start_holder(boot);
        std::uint8_t* player = image + kPlayer;
        set(player + 52, 3.0f); // breath
        set(player + 56, 5.0f);
        set(player + 60, 250.0f);
        // The mask was zero until now, so the holder left the three values above as the game's
        // own.
        menu_mask = cheat_no_damage;
        // A game thread keeps taking damage; the holder keeps undoing it.
        std::atomic<bool> stop{false};
        std::thread game([&] {
            while (!stop) {
                set(player + 56, 4.0f);
                // Shorter than the 5 ms pause in the loop below, so the damage normally returns
                // between two rounds.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        int restored = 0;
        for (int i = 0; i < 5; ++i) {
            // Each round needs -1 to be seen again, so one early write by the holder can't pass
            // for five.
            restored += eventually([&] { return value(player + 56) == -1.0f; }) ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop = true;
        game.join();
        // The game thread's last write may have been 4; this waits for the holder to undo it
        // before the values are printed.
        eventually([&] { return value(player + 56) == -1.0f; });
        // The cheat holds offsets 56, 60 and 72 at -1, 100000 and 1. Breath at 52 belongs to
        // another cheat and must still be 3.
        std::printf("restored %d of 5; %g %g %u; breath %g\n", restored, static_cast<double>(value(player + 56)),
                    static_cast<double>(value(player + 60)), word(player + 72), static_cast<double>(value(player + 52)));
        // Off: the field holding the cheat's value gets the game's value back;
        // one the game changed in the meantime keeps the game's.
        set(player + 60, 42.0f);
        // Offset 56 goes back to 4, the value the game wrote last, not to the 5 from before the
        // cheat. Offset 60 ends at 42 either way: if a pass slips in before this line, it takes 42
        // as the game's value and gives it back.
        menu_mask = 0;
        wait_two_passes();
        std::printf("off: %g %g %u\n", static_cast<double>(value(player + 56)), static_cast<double>(value(player + 60)),
                    word(player + 72));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("restored 5 of 5; -1 100000 1; breath 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("off: 4 42 0\n"), std::string::npos) << r.out;
}

TEST(Cheats, CombatCheatsPauseDuringOnlinePlay) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = start_holder(boot);
        std::uint8_t* breath = image + kPlayer + 52;
        set(breath, 3.0f);
        // The grolm unlock is on as well, yet the pause message names only the two combat cheats.
        menu_mask = cheat_infinite_breath | cheat_all_grolm;
        const bool held = eventually([&] { return value(breath) == 10.0f; });
        in_room = 1;
        const bool paused = eventually([&] { return value(breath) == 3.0f; });
        // Lets the pass that puts 3 back finish; otherwise it could overwrite the 2 written next.
        wait_two_passes();
        set(breath, 2.0f); // the game's own changes stay while in the room
        wait_two_passes();
        // Read before in_room is cleared, because the holder then goes back to 10.
        const float in_room_value = value(breath);
        in_room = 0;
        const bool back = eventually([&] { return value(breath) == 10.0f; });
        // The whole output is compared in order, so the holder's "back on" line must be out before
        // the result line.
        wait_two_passes();
        std::printf("%d %d %g %d\n", held, paused, static_cast<double>(in_room_value), back);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cheats: player table at image offset 0x4000\n"
                     "Cheats: save data at image offset 0x5000\n"
                     "Cheats: No damage and Infinite zorvic breath pause during online play\n"
                     "Cheats: back on after online play\n"
                     "1 1 2 1\n");
}

// Without a room source of its own the holder asks the online room state.
TEST(Cheats, PauseFollowsTheOnlineRoom) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        // A null room source is what selects the online room state.
        runtime_cheats_set_sources(test_mask, nullptr);
        runtime_cheats_configure(image, loaded_boot().image_size);
        runtime_cheats_start();
        std::uint8_t* breath = image + kPlayer + 52;
        set(breath, 3.0f);
        menu_mask = cheat_infinite_breath;
        const bool held = eventually([&] { return value(breath) == 10.0f; });
        {
            // The inner block gives the lock back before eventually() waits, so that other threads
            // can take it meanwhile.
            std::lock_guard guard(m2_lock);
            rooms().current.in_room = 1;
        }
        const bool paused = eventually([&] { return value(breath) == 3.0f; });
        {
            std::lock_guard guard(m2_lock);
            room_clear();
        }
        const bool back = eventually([&] { return value(breath) == 10.0f; });
        std::printf("%d %d %d\n", held, paused, back);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // Looks for the one line only, as the holder's own messages are in the output too.
    EXPECT_TRUE(kwtest::has_line(r.out, "1 1 1")) << r.out;
}

TEST(Cheats, AllGrolmUnlocksEveryRecordButEleven) {
    BootFile boot;
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        std::uint8_t* save = image + kSave;
        // Ids start at 1, so record 3 begins two record sizes after kGrolmRecordsAt.
        auto record = [&](std::uint32_t id) { return save + kGrolmRecordsAt + (id - 1) * kGrolmRecordBytes; };
        for (std::uint32_t id = 1; id <= kGrolmCount; ++id) {
            // The first four bytes hold the record's id, which the holder checks before it unlocks
            // anything; the flags are bytes 4 to 7.
            std::memcpy(record(id), &id, 4);
        }
        record(3)[6] = 7;                // an unlock flag already set stays
        std::memset(record(5), 0x55, 4); // not its id: left alone
        runtime_cheats_set_sources(test_mask, test_room);
        runtime_cheats_configure(image, loaded_boot().image_size);
        runtime_cheats_start();
        menu_mask = cheat_all_grolm;
        // Record 23 shows that the unlock has run; the two passes after it would also bring out a
        // wrong write to records 5 or 11.
        eventually([&] { return record(23)[7] == 1; });
        wait_two_passes();
        for (std::uint32_t id = 1; id <= kGrolmCount; ++id) {
            std::printf("%u:%02x%02x%02x%02x ", id, record(id)[4], record(id)[5], record(id)[6], record(id)[7]);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int id = 1; id <= 23; ++id) {
        // Record 11 is skipped although its id is right, record 5 because its id is not. Record 3
        // keeps its 7 in the third flag, giving 01010701.
        expected += std::to_string(id) + ":" +
                    (id == 11 || id == 5 ? "00000000" : id == 3 ? "01010701" : "01010101") + " ";
    }
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

TEST(Cheats, NothingFoundStartsNoThread) {
    bootfmt::BootImage b = image();
    b.image.assign(b.image.size(), 0);
    BootFile boot(b);
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        runtime_cheats_set_sources(test_mask, test_room);
        runtime_cheats_configure(image, loaded_boot().image_size);
        runtime_cheats_start();
        // Time enough for a holder, had one started, to ask for the mask and raise the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::printf("passes %d\n", holder_passes.load());
        return 0;
    });
    EXPECT_NE(r.out.find("passes 0\n"), std::string::npos) << r.out;
}

} // namespace
