/*
 * Checks key lookup in param.sfo data, mostly on images built in memory and finally through a file
 * on disk. The in-memory tests build bytes with make_param_sfo, usually from the shared kGame
 * entries, and mostly go through lookup, which presets both outputs so that a test can tell a
 * written result from an untouched one. Damaged images are made by editing or truncating those
 * bytes, and they must give 0 rather than a read past the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "param_sfo.h"
#include "process.h"
#include "sfo.h"

namespace {

using kwtest::make_param_sfo;
using kwtest::SfoEntry;
using kwtest::sfo_integer;
using kwtest::sfo_text;

struct Lookup {
    int found;
    std::string text;
    std::uint32_t value;
};

// Capacity must not exceed 64, the size of the local buffer; 0 passes a null buffer, so text stays
// "untouched".
Lookup lookup(const std::vector<std::uint8_t>& bytes, const char* key, std::size_t capacity = 64) {
    Lookup l{0, {}, 0xdeadbeef};
    char buffer[64] = "untouched";
    l.found = sfo_value_in(bytes.data(), bytes.size(), key, capacity ? buffer : nullptr, capacity, &l.value);
    l.text = buffer;
    return l;
}

const std::vector<SfoEntry> kGame = {
    {"ATTRIBUTE", 0x0404, sfo_integer(0x12345678)},
    {"TITLE", 0x0204, sfo_text("Sample Game")},
    {"TITLE_ID", 0x0204, sfo_text("ABCD12345")},
};

TEST(ParamSfo, IntegerAndTextKeys) {
    const auto sfo = make_param_sfo(kGame);
    const Lookup attribute = lookup(sfo, "ATTRIBUTE");
    EXPECT_EQ(attribute.found, 1);
    EXPECT_EQ(attribute.value, 0x12345678u);
    EXPECT_EQ(attribute.text, "untouched");
    const Lookup title = lookup(sfo, "TITLE");
    EXPECT_EQ(title.found, 1);
    EXPECT_EQ(title.text, "Sample Game");
    EXPECT_EQ(title.value, 0xdeadbeefu);
    // A key is compared whole: TITLE must not match TITLE_ID or the reverse.
    EXPECT_EQ(lookup(sfo, "TITLE_ID").text, "ABCD12345");
    // "TITLE_" lies between TITLE and TITLE_ID in length, so a prefix comparison in either
    // direction would wrongly match.
    EXPECT_EQ(lookup(sfo, "TITLE_").found, 0);
    EXPECT_EQ(lookup(sfo, "APP_VER").found, 0);
}

TEST(ParamSfo, CapacityCutsTheText) {
    const auto sfo = make_param_sfo(kGame);
    // The capacity includes the terminator: 5 leaves room for four characters, 1 for none.
    EXPECT_EQ(lookup(sfo, "TITLE_ID", 5).text, "ABCD");
    EXPECT_EQ(lookup(sfo, "TITLE_ID", 1).text, "");
    // Found with nowhere to store it still says found.
    EXPECT_EQ(sfo_value_in(sfo.data(), sfo.size(), "TITLE", nullptr, 0, nullptr), 1);
}

TEST(ParamSfo, EntriesPastTheBytesAreSkipped) {
    auto entries = kGame;
    // Placed first under the same key, so the search has to carry on past it to reach the usable
    // TITLE.
    entries.insert(entries.begin(), SfoEntry{"TITLE", 0x0204, "Far away", 100000});
    const auto sfo = make_param_sfo(entries);
    EXPECT_EQ(lookup(sfo, "TITLE").text, "Sample Game");

    // An entry count larger than the entries present stops at the end of the bytes.
    EXPECT_EQ(lookup(make_param_sfo(kGame, 1000), "TITLE_ID").text, "ABCD12345");
}

TEST(ParamSfo, NotFound) {
    auto bad_magic = make_param_sfo(kGame);
    bad_magic[1] = 'X';
    EXPECT_EQ(lookup(bad_magic, "TITLE").found, 0);
    EXPECT_EQ(lookup(make_param_sfo(kGame, 0), "TITLE").found, 0);
    const auto sfo = make_param_sfo(kGame);
    // Nineteen bytes is one short of the fixed 20-byte header.
    EXPECT_EQ(lookup(std::vector<std::uint8_t>(sfo.begin(), sfo.begin() + 19), "TITLE").found, 0);
    // A cut inside the key table leaves an unterminated key: no match, no overrun.
    const auto key_table = sfo[8] | sfo[9] << 8;
    // Three bytes of key table cannot hold the nine letters of ATTRIBUTE.
    EXPECT_EQ(lookup(std::vector<std::uint8_t>(sfo.begin(), sfo.begin() + key_table + 3), "ATTRIBUTE").found, 0);
}

TEST(ParamSfo, ReadsTheFile) {
    kwtest::TempDir dir;
    const auto sfo = make_param_sfo(kGame);
    const std::string path = dir.write("param.sfo", sfo.data(), sfo.size());
    char title[16] = {};
    EXPECT_EQ(sfo_value(path.c_str(), "TITLE_ID", title, sizeof title, nullptr), 1);
    EXPECT_STREQ(title, "ABCD12345");
    EXPECT_EQ(sfo_value(dir.file("missing.sfo").c_str(), "TITLE_ID", title, sizeof title, nullptr), 0);
}

} // namespace
