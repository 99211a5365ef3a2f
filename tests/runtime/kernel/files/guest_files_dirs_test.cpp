// Directory listings as the game receives them.
#include <map>
#include <vector>

#include "guest_files_fixture.h"

namespace {

using filetest::code;
using filetest::GuestFiles;
using namespace guest_files;

// Reads guest directories through the listing calls and checks the raw records byte by byte. list
// calls kernel_getdirentries until it gives nothing more, parse cuts each filled buffer into
// records, and the tests compare the joined result with files, folders and links made on the host.
// The position in a listing belongs to the descriptor, so list and the direct calls on the same
// descriptor affect each other: a check for the end holds only after list has run, and a new pass
// needs a seek to 0 first.
struct record {
    u32 number;
    u16 length;
    u8 type;
    std::string name;
    bool padded; // NUL after the name up to the record's end
};

// Each record starts with eight bytes: number at 0, length at 4, type at 6 and name length at 7.
// The name follows, and the record's length leads to the next one.
std::vector<record> parse(const unsigned char* bytes, int size) {
    std::vector<record> out;
    for (int at = 0; at + 8 <= size;) {
        record r{};
        std::memcpy(&r.number, bytes + at, 4);
        std::memcpy(&r.length, bytes + at + 4, 2);
        r.type = bytes[at + 6];
        const u8 name_length = bytes[at + 7];
        r.name.assign(reinterpret_cast<const char*>(bytes + at + 8), name_length);
        r.padded = true;
        // For the name "a" in a 16-byte record this checks bytes 9 to 15.
        for (int i = 8 + name_length; i < r.length; ++i) {
            r.padded = r.padded && bytes[at + i] == 0;
        }
        out.push_back(r);
        // A length of 0 would keep the loop on the same record for ever. The record is still
        // handed on, so that the caller's checks see it.
        if (r.length == 0) {
            break;
        }
        at += r.length;
    }
    return out;
}

// Every record of the directory, read with buffers of the given size.
std::vector<record> list(int fd, int buffer_size, int* calls = nullptr) {
    std::vector<unsigned char> buffer(static_cast<std::size_t>(buffer_size));
    std::vector<record> all;
    // The bound ends the test even if the listing never reports its end.
    for (int n = 0; n < 1000; ++n) {
        const int got = kernel_getdirentries(fd, buffer.data(), buffer_size, nullptr);
        // An error ends the list just like the end of the directory, so it shows in the callers as
        // missing records.
        if (got <= 0) {
            break;
        }
        if (calls) {
            ++*calls;
        }
        const auto records = parse(buffer.data(), got);
        all.insert(all.end(), records.begin(), records.end());
    }
    return all;
}

TEST_F(GuestFiles, DirectoryRecordsHaveTheConsolesSizes) {
    ASSERT_EQ(mkdir((app0 + "/dir").c_str(), 0755), 0);
    app_file("dir/a", "1");
    app_file("dir/abcdefghijklm", "13");
    ASSERT_EQ(mkdir((app0 + "/dir/sub").c_str(), 0755), 0);
    const int fd = kernel_open("/app0/dir", 0, 0);
    ASSERT_GE(fd, 3);
    const auto records = list(fd, 512);
    ASSERT_EQ(records.size(), 5u);
    std::map<std::string, record> by_name;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Numbers count from 1 in listing order, without gaps. The order of the names is left
        // open, hence the map.
        EXPECT_EQ(records[i].number, i + 1) << records[i].name;
        EXPECT_TRUE(records[i].padded) << records[i].name;
        by_name[records[i].name] = records[i];
    }
    EXPECT_EQ(by_name["a"].length, 16);
    EXPECT_EQ(by_name["a"].type, 8);
    // The length is 8 bytes of header, the name and at least one NUL, rounded up to a multiple of
    // 8: 8 + 13 + 1 = 22 gives 24, while "a" needs 10 and gets 16.
    EXPECT_EQ(by_name["abcdefghijklm"].length, 24);
    EXPECT_EQ(by_name["."].length, 16);
    EXPECT_EQ(by_name["."].type, 4);
    EXPECT_EQ(by_name[".."].type, 4);
    EXPECT_EQ(by_name["sub"].type, 4);
    EXPECT_EQ(by_name["sub"].length, 16);

    unsigned char buffer[512];
    s64 base = -1;
    EXPECT_EQ(kernel_getdirentries(fd, buffer, 512, &base), 0); // at the end
    // The base is the position before the call, counted in records: all five were already read.
    EXPECT_EQ(base, 5);
    EXPECT_EQ(kernel_getdirentries(fd, buffer, 511, &base), code(22));
    EXPECT_EQ(kernel_getdirentries(fd, nullptr, 512, &base), code(14));
    EXPECT_EQ(kernel_getdirentries(77, buffer, 512, &base), code(9));
    *guest_errno_location() = 0;
    EXPECT_EQ(posix_getdirentries(fd, buffer, -1, nullptr), -1);
    EXPECT_EQ(*guest_errno_location(), 22u);

    // Seeking to 0 restarts the listing; only absolute seeks are allowed.
    EXPECT_EQ(kernel_lseek(fd, 0, 1), code(22));
    EXPECT_EQ(kernel_lseek(fd, -1, 0), code(22));
    // Position 3 skips three records, not three bytes, so two of the five remain.
    EXPECT_EQ(kernel_lseek(fd, 3, 0), 3);
    EXPECT_EQ(list(fd, 512).size(), 2u);
    EXPECT_EQ(kernel_lseek(fd, 0, 0), 0);
    EXPECT_EQ(kernel_getdirentries(fd, buffer, 512, &base), 16 + 16 + 16 + 24 + 16);
    EXPECT_EQ(base, 0);
    EXPECT_EQ(kernel_lseek(fd, 100, 0), 100);
    EXPECT_EQ(kernel_getdirentries(fd, buffer, 512, &base), 0);
    EXPECT_EQ(kernel_close(fd), 0);

    const int file = kernel_open("/app0/dir/a", 0, 0);
    EXPECT_EQ(kernel_getdirentries(file, buffer, 512, nullptr), code(22)); // no listing
    kernel_close(file);
}

TEST_F(GuestFiles, LongListingsSpanCalls) {
    ASSERT_EQ(mkdir((user + "/data/many").c_str(), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("file_with_a_longish_name_" + std::to_string(i));
        data_file("many/" + names.back(), "x");
    }
    names.push_back(std::string(255, 'L'));
    data_file("many/" + names.back(), "x");
    const int fd = kernel_open("/data/many", 0, 0);
    int calls = 0;
    const auto records = list(fd, 512, &calls);
    kernel_close(fd);
    // The 60 numbered names take 40 bytes each, the long one 264 and the two dot entries 32, which
    // is 2696 bytes and at least six buffers of 512.
    EXPECT_GT(calls, 4);
    ASSERT_EQ(records.size(), names.size() + 2);
    std::map<std::string, int> seen;
    for (const record& r : records) {
        ++seen[r.name];
        EXPECT_EQ(r.length, (r.name.size() + 16) / 8 * 8) << r.name;
    }
    for (const std::string& n : names) {
        // A record that does not fit must open the next buffer: neither lost nor given twice.
        EXPECT_EQ(seen[n], 1) << n;
    }
    EXPECT_EQ(seen[std::string(255, 'L')], 1);
}

TEST_F(GuestFiles, LinkEntriesTakeTheirTargetsType) {
    const std::string dir = user + "/data/links";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/real_dir").c_str(), 0755), 0);
    data_file("links/real_file", "x");
    ASSERT_EQ(symlink("real_dir", (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink("real_file", (dir + "/to_file").c_str()), 0);
    ASSERT_EQ(symlink("gone", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (dir + "/to_etc").c_str()), 0);
    // From user/data/links this climbs to the temporary folder that holds the user folder, one
    // level too far.
    ASSERT_EQ(symlink("../../..", (dir + "/to_above").c_str()), 0);
    const int fd = kernel_open("/data/links", 0, 0);
    std::map<std::string, int> types;
    for (const record& r : list(fd, 1024)) {
        types[r.name] = r.type;
    }
    kernel_close(fd);
    EXPECT_EQ(types["to_dir"], 4);
    EXPECT_EQ(types["to_file"], 8);
    EXPECT_EQ(types["dangling"], 10);
    // Links out of the user directory's mounts are not followed: they stay links.
    EXPECT_EQ(types["to_etc"], 10);
    EXPECT_EQ(types["to_above"], 10);
}

} // namespace
