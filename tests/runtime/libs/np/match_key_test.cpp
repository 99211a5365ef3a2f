/*
 * Checks the number that sorts players into match groups, and the lines printed along with it.
 * Each case sets the group variable, the exact-math flag and the title and version in a child
 * process before match_key is first asked, so no case inherits another's settings. The child
 * prints the key it got from two calls; the parent hashes the expected text with its own FNV-1a
 * and compares both numbers, then the printed lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "np.h"
#include "online_child.h"
#include "online_state.h"
#include "process.h"

namespace {

// 32-bit FNV-1a, written here from its definition.
std::uint32_t fnv1a(const std::string& text) {
    // The arithmetic has to stay in 32 unsigned bits: the multiplication below wraps modulo 2^32,
    // and the hash depends on that.
    std::uint32_t h = 2166136261u;
    // Taken as unsigned, so that a byte of 0x80 or more does not smear its sign into the upper
    // bits before the xor.
    for (const unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

const std::string kVersionWarning = "Online: this game is not version 01.01 (the update): matched only with copies "
                                    "of the same version, as copies of different versions cannot play together";

struct KeyCase {
    const char* title;
    const char* version;
    int exact;
    const char* group; // null: unset
    // The exact text under the hash. An empty title counts as ABCD12345, so it adds no release
    // part, while an empty version leaves its place between the slashes empty.
    std::string hashed;
    std::vector<std::string> printed;
};

TEST(MatchKey, HashesTheGroupTextAndReportsItOnce) {
    const std::vector<KeyCase> cases = {
        {"ABCD12345", "01.01", 1, nullptr, "kilnward-online/3/01.01/",
         {"Online: match group 'public' (protocol 3, game version 01.01, release ABCD12345)"}},
        {"ABCD12345", "01.01", 0, nullptr, "kilnward-online/3-inexact/01.01/",
         {"Online: match group 'public' (protocol 3, game version 01.01, release ABCD12345)",
          "Online: exact math is off (see the ISA lines at the start): matched only with copies where it is off "
          "too"}},
        {"ABCD99999", "01.01", 1, nullptr, "kilnward-online/3/ABCD99999-01.01/",
         {"Online: match group 'public' (protocol 3, game version 01.01, release ABCD99999)",
          "Online: this is the ABCD99999 release, not the US one (ABCD12345): matched only with copies of the "
          "same release and version"}},
        {"ABCD12345", "01.00", 1, nullptr, "kilnward-online/3/01.00/",
         {"Online: match group 'public' (protocol 3, game version 01.00, release ABCD12345)", kVersionWarning}},
        {"ABCD12345", "01.01", 1, "friends", "kilnward-online/3/01.01/friends",
         {"Online: match group 'friends' (protocol 3, game version 01.01, release ABCD12345)"}},
        {"", "", 1, nullptr, "kilnward-online/3//",
         {"Online: match group 'public' (protocol 3, game version unknown, release ABCD12345)", kVersionWarning}},
    };
    for (const KeyCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            if (c.group) {
                setenv("KW_VANTNET_GROUP", c.group, 1);
            } else {
                unsetenv("KW_VANTNET_GROUP");
            }
            runtime_np_set_exact_math(c.exact);
            runtime_np_set_game(c.title, c.version);
            const std::uint32_t key = match_key();
            const std::uint32_t again = match_key();
            std::printf("key %u %u\n", key, again);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        // Bit 31 is cleared and bit 0 set, whatever the hash: 0x80000000 would become 1, so no
        // text can yield a key of 0 or a negative one.
        const std::uint32_t expected = (fnv1a(c.hashed) & 0x7FFFFFFEu) | 1u;
        EXPECT_TRUE(kwtest::has_line(r.out, "key " + std::to_string(expected) + " " + std::to_string(expected)))
            << c.hashed << "\n" << r.out;
        EXPECT_NE(expected, 0u);
        EXPECT_EQ(expected & 0x80000001u, 1u); // odd and positive
        // Gathered in order and compared as a whole, so a missing, extra, repeated or misplaced
        // line fails.
        std::vector<std::string> online;
        for (const std::string& line : kwtest::lines_of(r.out)) {
            if (line.rfind("Online: ", 0) == 0) {
                online.push_back(line);
            }
        }
        EXPECT_EQ(online, c.printed) << c.hashed; // once, however often asked
    }
}

} // namespace
