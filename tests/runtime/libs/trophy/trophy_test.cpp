// The trophy library over a synthetic trophy00.trp and a user folder: the
// index and its icons, damaged files, the text file, unlocks with the
// automatic platinum, the mask file and the overlay calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_check.h"
#include "console_error.h"
#include "guest_files.h"
#include "process.h"
#include "trophy.h"
#include "trp_builder.h"

namespace {

using namespace trp_test;

// A missing file gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the overlay was handed.
struct recorded {
    std::vector<std::string> toasts; // "name|detail|icon bytes"
    int setups = 0;
    // Stays -1 until the overlay's setup is called, so a setup with no trophies can be told from
    // none at all.
    int setup_count = -1;
    std::vector<std::string> setup_names;
    std::string first_label;
    // What the overlay reports as the achievements setting; a test clears it in the child before
    // its first unlock.
    bool enabled = true;
};
// Global because the callbacks below capture nothing. It is filled inside the children, so its
// checks have to run there too; the parent's copy stays as it started.
recorded seen;

void install_overlay() {
    trophy_set_overlay({
        [] { return seen.enabled; },
        [](const char* title, const char* detail, const void* png, std::size_t size) {
            // A missing icon is written as "-", which keeps it apart from an icon of no bytes. The
            // size is passed on because image data may contain zeros.
            seen.toasts.push_back(std::string(title) + "|" + detail + "|" +
                                  (png ? std::string(static_cast<const char*>(png), size) : "-"));
        },
        [](const char* const labels[9], const trophy_info* trophies, int count, const uint32_t*) {
            // Names and the first label are copied into strings, so the checks do not depend on
            // how long the library keeps its buffers.
            ++seen.setups;
            seen.setup_count = count;
            for (int i = 0; i < count; ++i) {
                seen.setup_names.push_back(std::to_string(trophies[i].id) + ":" + trophies[i].name);
            }
            seen.first_label = labels[0] ? labels[0] : "(null)";
        },
    });
}

// Each test gets its own temporary folder. The parent writes files into it, a child runs the
// library over it, and the parent then reads what is left on disk.
class Trophies : public testing::Test {
protected:
    // Parents come before children, as mkdir creates one level at a time.
    void SetUp() override {
        mkdir(dir.file("app0").c_str(), 0755);
        mkdir(dir.file("app0/sce_sys").c_str(), 0755);
        mkdir(dir.file("app0/sce_sys/trophy").c_str(), 0755);
        mkdir(dir.file("user").c_str(), 0755);
    }
    void write_trp(const std::string& bytes) const { dir.write("app0/sce_sys/trophy/trophy00.trp", bytes); }
    // Runs fn in a child over the folder, with the overlay recorded.
    template <typename F>
    kwtest::Result in_child(F fn) {
        // The folders are configured before the overlay is installed and the test body runs;
        // status 90 marks a failure of that step.
        const kwtest::Result r = kwtest::run_in_child([&] {
            if (runtime_file_configure(dir.file("app0").c_str(), dir.file("user").c_str()) != 0) {
                return 90;
            }
            install_overlay();
            return fn();
        });
        // Checked here so that callers may ignore the returned result unless they need the output.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    }
    // Called by the parent after the child has ended, so it sees what was stored and not what the
    // library held in memory.
    std::string mask() const { return read_file(dir.file("user/trophies.dat")); }

    kwtest::TempDir dir;
};

// Builds the 16-byte mask file, one bit per trophy id, with the first word's lowest byte first.
// 0x4 gives the byte 04 and fifteen zeros, meaning that trophy 2 is unlocked.
std::string mask_of(u32 word0) {
    std::string bytes(16, '\0');
    for (int b = 0; b < 4; ++b) {
        bytes[b] = static_cast<char>(word0 >> (8 * b));
    }
    return bytes;
}

TEST_F(Trophies, TheThirdUnlockBringsThePlatinum) {
    write_trp(make_trp(four_trophies()));
    const kwtest::Result r = in_child([] {
        s32 context = 0, handle = 0, platinum = 7;
        KW_CHILD_CHECK(trophy_create_context(&context, 1, 0, 0) == 0 && trophy_create_handle(&handle) == 0);
        // Context and handle come from one counter, one after the other.
        KW_CHILD_CHECK(context > 0 && handle == context + 1);
        KW_CHILD_CHECK(trophy_register_context(context, handle, 0) == 0);
        KW_CHILD_CHECK(seen.setups == 1 && seen.setup_count == 4 && seen.first_label == "(null)");
        KW_CHILD_CHECK((seen.setup_names ==
                     std::vector<std::string>{"0:Trophy ID 0", "1:Trophy ID 1", "2:Trophy ID 2", "3:Trophy ID 3"}));
        // -1 says that this unlock brought no platinum.
        KW_CHILD_CHECK(trophy_unlock(context, handle, 1, &platinum) == 0 && platinum == -1);
        KW_CHILD_CHECK(trophy_unlock(context, handle, 2, &platinum) == 0 && platinum == -1);
        // Trophies 1, 2 and 3 are now complete, so the library unlocks trophy 0 by itself and
        // returns its id, 0.
        KW_CHILD_CHECK(trophy_unlock(context, handle, 3, &platinum) == 0 && platinum == 0);
        // A repeated unlock is refused, and the out value is put back to -1 instead of keeping the
        // 0 of the call before.
        KW_CHILD_CHECK(trophy_unlock(context, handle, 3, &platinum) == kTrophyAlreadyUnlocked && platinum == -1);
        // Trophy ids run from 0 to 127, so 128 is the first one too high.
        KW_CHILD_CHECK(trophy_unlock(context, handle, 128, &platinum) == kTrophyBadArgument);
        KW_CHILD_CHECK(trophy_unlock(context, handle, -1, nullptr) == kTrophyBadArgument);
        // The platinum's toast follows that of the trophy that completed the set. The refused
        // unlocks above added none.
        KW_CHILD_CHECK((seen.toasts == std::vector<std::string>{"Trophy ID 1||" + icon_of(1), "Trophy ID 2||" + icon_of(2),
                                                             "Trophy ID 3||" + icon_of(3),
                                                             "Trophy ID 0||" + icon_of(0)}));
        u32 flags[4] = {9, 9, 9, 9}, count = 0;
        KW_CHILD_CHECK(trophy_unlock_state(context, handle, flags, &count) == 0);
        // Bits 0 to 3 give 0xF. count is the number of trophies in the file, not of those
        // unlocked: the test with a missing file expects 0 after three unlocks.
        KW_CHILD_CHECK(flags[0] == 0xF && flags[1] == 0 && flags[3] == 0 && count == 4);
        KW_CHILD_CHECK(trophy_unlock_state(0, handle, flags, &count) == kTrophyBadArgument);
        KW_CHILD_CHECK(trophy_unlock_state(context, handle, nullptr, &count) == kTrophyBadArgument);
        return 0;
    });
    EXPECT_EQ(mask(), mask_of(0xF));
    for (const char* line : {"Runtime: trophies: 4 in trophy00.trp, 0 already unlocked", "Runtime: trophy 3 unlocked",
                             "Runtime: trophy 0 (platinum) unlocked"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("built in"), std::string::npos);
}

TEST_F(Trophies, AchievementsOffLeaveTheFileAlone) {
    write_trp(make_trp(four_trophies()));
    // Trophy 2 is already unlocked before the child starts, so the state has to come from the
    // file.
    dir.write("user/trophies.dat", mask_of(0x4));
    const kwtest::Result r = in_child([] {
        seen.enabled = false;
        s32 platinum = 5;
        // The game still gets success; with achievements off the call shows no toast and changes
        // no bit.
        KW_CHILD_CHECK(trophy_unlock(1, 2, 1, &platinum) == 0 && platinum == -1);
        KW_CHILD_CHECK(seen.toasts.empty());
        u32 flags[4], count = 0;
        KW_CHILD_CHECK(trophy_unlock_state(1, 2, flags, &count) == 0 && flags[0] == 0x4);
        return 0;
    });
    EXPECT_EQ(mask(), mask_of(0x4));
    EXPECT_NE(r.out.find("Runtime: trophy 1 not unlocked: achievements are off"), std::string::npos) << r.out;
}

TEST_F(Trophies, AShortMaskFileReadsAsNothingUnlockedAndIsReplacedWhole) {
    write_trp(make_trp(four_trophies()));
    // One byte short of the 16 a mask needs. Its bits are all set, so any use of it would show up
    // in the flags.
    dir.write("user/trophies.dat", std::string(15, '\xFF'));
    // A second name for the old file: a rewrite in place would change it too.
    ASSERT_EQ(link(dir.file("user/trophies.dat").c_str(), dir.file("user/old.dat").c_str()), 0);
    in_child([] {
        u32 flags[4] = {1, 1, 1, 1}, count = 0;
        KW_CHILD_CHECK(trophy_unlock_state(1, 2, flags, &count) == 0);
        KW_CHILD_CHECK(flags[0] == 0 && flags[1] == 0 && flags[2] == 0 && flags[3] == 0);
        KW_CHILD_CHECK(trophy_unlock(1, 2, 2, nullptr) == 0);
        return 0;
    });
    // Trophy 2 alone is stored; none of the ones from the short file were merged in.
    EXPECT_EQ(mask(), mask_of(0x4));
    EXPECT_EQ(read_file(dir.file("user/old.dat")), std::string(15, '\xFF'));
    struct stat st{};
    EXPECT_EQ(stat(dir.file("user/trophies.dat").c_str(), &st), 0);
    // trophies.dat has one link, so it is a new file and no longer the one that old.dat names.
    EXPECT_EQ(st.st_nlink, 1u);
}

// A mask file that exists is never replaced by a mask not read from it.
TEST_F(Trophies, AMaskFileThatCannotBeReadIsNeverReplaced) {
    write_trp(make_trp(four_trophies()));
    const std::string path = dir.file("user/trophies.dat");
    const std::string damaged_line =
        "Runtime: trophies: " + path + " is damaged (15 bytes); kept as trophies.dat.damaged";
    const std::string unread_line = "Runtime: trophies: cannot read " + path + "; unlocks are not stored";
    const struct {
        const char* what;
        std::function<void()> make;
        // Ids unlocked in the child. No row covers 1, 2 and 3 together, so no platinum bit has to
        // be expected.
        std::vector<int> unlocks;
        mode_t type_after; // of trophies.dat
        std::string line;  // printed once
    } rows[] = {
        {"15 bytes of ones", [&] { dir.write("user/trophies.dat", std::string(15, '\xFF')); }, {50}, S_IFREG,
         damaged_line},
        {"a folder", [&] { mkdir(path.c_str(), 0755); }, {5, 6, 7}, S_IFDIR, unread_line},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0644); }, {1}, S_IFIFO, unread_line},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before may have left a file, a folder or a FIFO. rmdir removes the folder and
        // unlink the other two; the call that does not apply fails and is ignored.
        rmdir(path.c_str());
        unlink(path.c_str());
        row.make();
        const std::vector<int> unlocks = row.unlocks;
        const kwtest::Result r = in_child([&] {
            // Opening a FIFO for reading can block for ever when nobody writes, so the alarm ends
            // the child instead.
            alarm(5);
            u32 expected[4] = {};
            for (const int id : unlocks) {
                KW_CHILD_CHECK(trophy_unlock(1, 2, id, nullptr) == 0);
                // 32 ids to a word: id 50 is bit 18 of word 1.
                expected[id >> 5] |= 1u << (id & 31);
            }
            u32 flags[4] = {}, count = 0;
            // Unlocks have to count for the running game even where they cannot be stored.
            KW_CHILD_CHECK(trophy_unlock_state(1, 2, flags, &count) == 0);
            KW_CHILD_CHECK(std::memcmp(flags, expected, sizeof flags) == 0);
            return 0;
        });
        struct stat st{};
        // lstat looks at the name itself and does not open it, which matters for the FIFO.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, row.type_after);
        const std::vector<std::string> lines = kwtest::lines_of(r.out);
        // Whole lines are counted, so three unlocks over the folder must still print the message
        // once.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), row.line), 1) << r.out;
    }
    // Kept from the first row; the two rows after it must leave it alone.
    EXPECT_EQ(read_file(dir.file("user/trophies.dat.damaged")), std::string(15, '\xFF'));
}

// Trophy state that comes back from the kill of a rewrite: a temporary of
// trophies.dat is removed when the state loads; other names stay.
TEST_F(Trophies, TheLoadRemovesTemporariesOfTheMaskFile) {
    write_trp(make_trp(four_trophies()));
    // A leftover with a six-character ending, which has to go; the name ending in "keep" has to
    // survive.
    dir.write("user/trophies.dat.Ab12Cd", "left");
    dir.write("user/trophies.dat.keep", "keep");
    // Registering the context is enough to load the state and with it to clean up.
    in_child([] { return trophy_register_context(1, 2, 0); });
    struct stat st{};
    EXPECT_NE(stat(dir.file("user/trophies.dat.Ab12Cd").c_str(), &st), 0);
    EXPECT_EQ(read_file(dir.file("user/trophies.dat.keep")), "keep");
}

TEST_F(Trophies, TextsAndLabelsFromTheTextFile) {
    write_trp(make_trp(four_trophies()));
    // This file name is not read: trophy 1 keeps its default name below.
    dir.write("user/trophy_names.txt", "1=Ignored\n");
    dir.write("user/trophy_texts.txt", "\xEF\xBB\xBF# comment=yes\n"
                                       "@heading= Hall of deeds\r\n"
                                       "@unknown=x\n"
                                       "2 = First steps | Walk a mile  \n"
                                       "3=Only a name\n"
                                       "200=Out of range\n"
                                       "1=|no name\n"
                                       "no equals sign\n");
    const kwtest::Result r = in_child([] {
        KW_CHILD_CHECK(trophy_register_context(1, 2, 0) == 0);
        // The space after the equals sign and the carriage return are both trimmed.
        KW_CHILD_CHECK(seen.first_label == "Hall of deeds");
        KW_CHILD_CHECK((seen.setup_names ==
                     std::vector<std::string>{"0:Trophy ID 0", "1:Trophy ID 1", "2:First steps", "3:Only a name"}));
        KW_CHILD_CHECK(trophy_unlock(1, 2, 2, nullptr) == 0 && trophy_unlock(1, 2, 3, nullptr) == 0);
        KW_CHILD_CHECK((seen.toasts ==
                     std::vector<std::string>{"First steps|Walk a mile|" + icon_of(2), "Only a name||" + icon_of(3)}));
        return 0;
    });
    EXPECT_NE(r.out.find("Runtime: trophies: 2 texts read from " + dir.file("user/trophy_texts.txt")),
              std::string::npos)
        << r.out;
}

TEST(TrophyTextLine, CutsAndTrims) {
    trophy_texts texts;
    // Overlong texts are accepted and cut to 63 bytes for the name and 159 for the detail.
    EXPECT_TRUE(trophy_text_line(("9=" + std::string(100, 'n') + "|" + std::string(200, 'd')).c_str(), texts));
    EXPECT_EQ(std::string(texts.names[9]), std::string(63, 'n'));
    EXPECT_EQ(std::string(texts.details[9]), std::string(159, 'd'));
    // 127 is the highest id, and the UTF-8 bytes pass through unchanged.
    EXPECT_TRUE(trophy_text_line("127=\xC3\xA9t\xC3\xA9", texts));
    EXPECT_STREQ(texts.names[127], "\xC3\xA9t\xC3\xA9");
    // An id past 127, one with a letter in it and an empty one are each refused.
    EXPECT_FALSE(trophy_text_line("128=x", texts));
    EXPECT_FALSE(trophy_text_line("1x=x", texts));
    EXPECT_FALSE(trophy_text_line("=x", texts));
}

TEST(TrpIndex, IconsAreFoundByIndexAndDamagedEntriesGiveNone) {
    std::vector<trp_entry> entries = four_trophies();
    entries[1].offset = 1u << 20; // past the end
    entries[1].size = 4;
    entries[2].size = 1u << 20; // longer than the file
    entries[3].size = 0;
    std::string bytes = make_trp(entries);
    // make_trp takes a size of 0 as the data's own: make entry 3 say 0.
    put_big(bytes, 96 + 3 * 64 + 40, 0, 8);
    trp_index index;
    ASSERT_EQ(trp_open(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), index), trp_check::ok);
    int ids[kTrophyIds];
    // All four ids are still listed: bad icon data costs a trophy its icon, not its place.
    ASSERT_EQ(trp_trophy_ids(index, ids), 4);
    const void* png = nullptr;
    u64 size = 0;
    ASSERT_TRUE(trp_icon(index, 0, &png, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(png), size), icon_of(0));
    // 1, 2 and 3 have damaged entries and 4 is not in the file. In each case the pointer is
    // cleared, so the last good icon is not left in it.
    for (const int id : {1, 2, 3, 4}) {
        EXPECT_FALSE(trp_icon(index, id, &png, &size)) << id;
        EXPECT_EQ(png, nullptr);
    }
    // An entry count far beyond the entries held walks only what is held.
    put_big(bytes, 16, 0xFFFFFFFFu, 4);
    // The length given covers the header and two whole entries, 224 bytes, so two ids are found
    // whatever the count claims.
    ASSERT_EQ(trp_open(reinterpret_cast<const u8*>(bytes.data()), 96 + 2 * 64, index), trp_check::ok);
    EXPECT_EQ(trp_trophy_ids(index, ids), 2);
    EXPECT_FALSE(trp_icon(index, 0, &png, &size)); // its data lies beyond the bytes held
}

TEST(TrpIndex, DamagedHeaders) {
    const std::string good = make_trp(four_trophies());
    const struct {
        const char* what;
        std::string bytes;
        trp_check check;
    } rows[] = {
        {"short", good.substr(0, 95), trp_check::bad_header},
        {"magic", "\xDC\xA2\x4D\x01" + good.substr(4), trp_check::bad_header},
        {"entry size 47", make_trp(four_trophies(), 47), trp_check::bad_entry_size},
        {"entry size 257", make_trp(four_trophies(), 257), trp_check::bad_entry_size},
        {"entry size 48", make_trp(four_trophies(), 48), trp_check::ok},
    };
    for (const auto& row : rows) {
        trp_index index;
        EXPECT_EQ(trp_open(reinterpret_cast<const u8*>(row.bytes.data()), row.bytes.size(), index), row.check)
            << row.what;
    }
}

TEST_F(Trophies, DamagedOrMissingFilesGiveNoListAndNoPlatinum) {
    const struct {
        const char* what;
        std::string bytes; // empty: no file, "fifo": a FIFO of that name
        const char* line;
    } rows[] = {
        {"missing", "", "Runtime: trophies: trophy00.trp not found, trophy count unknown"},
        {"a FIFO", "fifo", "Runtime: trophies: trophy00.trp not found, trophy count unknown"},
        {"header", "garbage", "Runtime: trophies: unexpected trophy00.trp header"},
        {"entry size", make_trp(four_trophies(), 300), "Runtime: trophies: unexpected trophy00.trp entry size"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string trp = dir.file("app0/sce_sys/trophy/trophy00.trp");
        // The rows share one folder, so the trophy file and the mask stored by the row before are
        // removed first.
        unlink(trp.c_str());
        unlink(dir.file("user/trophies.dat").c_str());
        if (row.bytes == "fifo") {
            ASSERT_EQ(mkfifo(trp.c_str(), 0644), 0);
        } else if (!row.bytes.empty()) {
            write_trp(row.bytes);
        }
        const kwtest::Result r = in_child([] {
            alarm(5); // a read of the FIFO would never return
            u32 platinum_state[4], count = 9;
            // With a readable list these three unlocks would bring the platinum, as in
            // TheThirdUnlockBringsThePlatinum. Without one the library cannot know the set is
            // complete.
            for (const int id : {1, 2, 3}) {
                KW_CHILD_CHECK(trophy_unlock(1, 2, id, nullptr) == 0);
            }
            KW_CHILD_CHECK(trophy_unlock_state(1, 2, platinum_state, &count) == 0);
            // 0xE has bits 1, 2 and 3 set and bit 0, the platinum, clear. The overlay's setup is
            // not called when there is no list.
            KW_CHILD_CHECK(count == 0 && platinum_state[0] == 0xE && seen.setups == 0);
            // The toast still comes, with the default name and without an icon.
            KW_CHILD_CHECK(seen.toasts.size() == 3 && seen.toasts[0] == "Trophy ID 1||-");
            return 0;
        });
        EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;
    }
}

TEST_F(Trophies, IconsBeyondTheBytesHeldAreNotHandedOut) {
    // A file larger than the 32 MiB that are read: an icon whose data lies
    // inside the file but beyond the bytes held has no icon.
    std::vector<trp_entry> entries = four_trophies();
    // The 16 bytes of icon 2 start 100 bytes past the 32 MiB mark.
    entries[2].offset = (32ull << 20) + 100;
    entries[2].size = 16;
    const std::string head = make_trp(entries);
    const std::string path = dir.file("app0/sce_sys/trophy/trophy00.trp");
    write_trp(head);
    // Extends the file to 33 MiB with zeros, so the icon's range does exist on disk and the limit
    // on bytes held is what rules it out.
    ASSERT_EQ(truncate(path.c_str(), (33ll << 20)), 0);
    in_child([] {
        KW_CHILD_CHECK(trophy_unlock(1, 2, 2, nullptr) == 0 && trophy_unlock(1, 2, 1, nullptr) == 0);
        // Trophy 1 keeps its icon, so the large file is still used for everything within the first
        // 32 MiB.
        KW_CHILD_CHECK((seen.toasts == std::vector<std::string>{"Trophy ID 2||-", "Trophy ID 1||" + icon_of(1)}));
        return 0;
    });
}

TEST(TrophyInfo, RecordsAreClearedBeyondTheirSize) {
    u8 details[64], data[64];
    std::memset(details, 0xAB, sizeof details);
    std::memset(data, 0xAB, sizeof data);
    // The first 8 bytes of a record give its size. With 16, bytes 8 to 15 are cleared and byte 16
    // keeps its 0xAB; with 5000 the record is left untouched, since clearing that much would run
    // far past these 64 bytes.
    const u64 sixteen = 16, huge = 5000;
    std::memcpy(details, &sixteen, 8);
    std::memcpy(data, &huge, 8);
    EXPECT_EQ(trophy_trophy_info(1, 2, 3, details, data), 0);
    EXPECT_EQ(details[8], 0);
    EXPECT_EQ(details[15], 0);
    EXPECT_EQ(details[16], 0xAB);
    EXPECT_EQ(data[8], 0xAB);
    // Both records may be null.
    EXPECT_EQ(trophy_game_info(1, 2, nullptr, nullptr), 0);
    // 0 is refused as an id, while 3 is accepted although nothing was created under it.
    EXPECT_EQ(trophy_release(0), kTrophyBadArgument);
    EXPECT_EQ(trophy_release(3), 0);
    s32* none = nullptr;
    EXPECT_EQ(trophy_create_context(none, 1, 0, 0), kTrophyBadArgument);
    EXPECT_EQ(trophy_create_handle(nullptr), kTrophyBadArgument);
}

} // namespace
