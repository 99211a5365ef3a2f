// Several signatures searched in one pass over the code ranges of an image.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cheats.h"
#include "patch_test_image.h"
#include "signature_search.h"
#include "title_scan.h"

namespace {

using namespace patch_image;

// Each offset the tests over this buffer plant at, plus the seven bytes of a shape, has to stay
// below this size.
constexpr std::size_t kBytes = 4096;

// Data of no pattern, with byte strings planted at chosen offsets.
std::vector<std::uint8_t> noise(std::size_t size, unsigned seed = 1) {
    // The fixed seed makes the bytes the same on each run, so a failure can be repeated.
    std::vector<std::uint8_t> data(size);
    std::mt19937 random(seed);
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    return data;
}

// Overwrites in place without a bounds check: at + bytes.size() must not pass data.size().
void plant(std::vector<std::uint8_t>& data, std::size_t at, const std::vector<std::uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(at));
}

const std::vector<std::uint8_t> kShape = {0x48, 0x8b, 0x83, 0x18, 0x08, 0x77, 0x66};
// The 2 is added to the match's start, so a shape planted at 100 is reported as 102. The wildcard
// stands over the 0x08.
const kw_signature kShapeSig = {"48 8b 83 18 ?? 77 66", 2};
// No run of three fixed bytes: searched on its own.
const std::vector<std::uint8_t> kSparse = {0xd1, 0x00, 0xd2, 0x00, 0xd3, 0x00, 0xd4};
const kw_signature kSparseSig = {"d1 ?? d2 ?? d3 ?? d4", 0};

// An expected -1 covers both no match and more than one match inside the code ranges.
TEST(SignatureHits, OnlyCodeRangesAreSearched) {
    struct Case {
        const char* what;
        std::vector<std::size_t> at; // where the shape is planted
        std::vector<kw_code_range> code;
        std::int64_t expected;
    };
    // A match has to lie wholly inside one range. Planted at 1017 the shape fills 1017 to 1023 and
    // is reported as 1019; at 1018 its last byte falls on 1024, outside. At 1020 it straddles two
    // touching ranges and does not count. A range longer than the image is cut at the image's end.
    const Case cases[] = {
        {"in code", {100}, {{0, 1024}}, 102},
        {"in code, a copy in data", {100, 2000}, {{0, 1024}}, 102},
        {"in data only", {2000}, {{0, 1024}}, -1},
        {"once in each of two ranges", {100, 3000}, {{0, 1024}, {2048, 2048}}, -1},
        {"twice in one range", {100, 500}, {{0, 1024}}, -1},
        {"in the second range", {3000}, {{0, 1024}, {2048, 2048}}, 3002},
        {"at a range's first byte", {2048}, {{0, 1024}, {2048, 2048}}, 2050},
        {"ending at a range's last byte", {1024 - 7}, {{0, 1024}}, 1024 - 5},
        {"ending one byte past the range", {1024 - 6}, {{0, 1024}}, -1},
        {"across two touching ranges", {1020}, {{0, 1024}, {1024, 1024}}, -1},
        {"in a range reaching past the image", {4000}, {{2048, 1 << 20}}, 4002},
        {"in a range past the image", {4000}, {{1 << 20, 64}}, -1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data = noise(kBytes);
        for (const std::size_t at : c.at) {
            plant(data, at, kShape);
            // Bytes of a signature that is not in the list, placed clear of the shape (4055 for at
            // = 100), must not change the answer.
            plant(data, kBytes - 16 - at / 4, kSparse);
        }
        const kw_signature_hits hits(data.data(), data.size(), c.code.data(), c.code.size(), {&kShapeSig});
        EXPECT_EQ(hits.find(kShapeSig), c.expected) << c.what;
    }
}

TEST(SignatureHits, SparseSignaturesAndRefusals) {
    std::vector<std::uint8_t> data = noise(kBytes);
    plant(data, 700, kSparse);
    // This second copy lies outside the code range of 0 to 1023, so the code search still finds
    // one match, while the whole-image search below finds two and answers -1.
    plant(data, 3000, kSparse);
    const kw_signature malformed = {"48 8B", 0};
    const kw_signature wildcards = {"?? ?? ??", 0};
    // The pattern has three bytes, so offset 3 points just past its last one.
    const kw_signature past_end = {"d1 ?? d2", 3};
    // Same text and offset as kSparseSig, but another object that is not in the list: a hit
    // belongs to the signature object that was passed in.
    const kw_signature not_searched = {"d1 ?? d2 ?? d3 ?? d4", 0};
    const std::vector<kw_code_range> code = {{0, 1024}};
    const kw_signature_hits hits(data.data(), data.size(), code.data(), code.size(),
                                 {&kSparseSig, &malformed, &wildcards, &past_end});
    EXPECT_EQ(hits.find(kSparseSig), 700);
    EXPECT_EQ(hits.find(malformed), -1);
    EXPECT_EQ(hits.find(wildcards), -1);
    EXPECT_EQ(hits.find(past_end), -1);
    EXPECT_EQ(hits.find(not_searched), -1);
    // With no code ranges there is nothing to search, so even a planted signature is not found.
    const kw_signature_hits both(data.data(), data.size(), nullptr, 0, {&kSparseSig});
    EXPECT_EQ(both.find(kSparseSig), -1);
    EXPECT_EQ(kw_signature_hits::whole(data.data(), data.size(), {&kSparseSig}).find(kSparseSig), -1);
}

// Over the whole image the pass answers as the one-signature search does,
// for many signatures sharing the filter's buckets, matches near either end
// and inside the vector steps.
TEST(SignatureHits, WholeImageAgreesWithTheSingleSearch) {
    std::mt19937 random(7);
    // The odd 37 bytes leave a tail that no power-of-two step covers evenly.
    std::vector<std::uint8_t> data = noise(64 * 1024 + 37, 3);
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> bytes(8 + random() % 24);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        const int copies = i % 4; // 0: absent, 1: once, 2 and 3: ambiguous
        for (int k = 0; k < copies; ++k) {
            // The first four signatures use the image's very first and very last bytes. A later
            // plant may overwrite an earlier one, so the expected answers come from the single
            // search below and not from the number of copies.
            const std::size_t at = i < 4 ? (k == 0 ? 0 : data.size() - bytes.size()) : random() % (data.size() - bytes.size());
            plant(data, at, bytes);
        }
        std::string text;
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            char pair[4];
            std::snprintf(pair, sizeof pair, j % 5 == 4 ? "?? " : "%02x ", bytes[j]);
            text += pair;
        }
        texts.push_back(text);
    }
    std::vector<kw_signature> signatures;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The signatures borrow the text from texts, so texts must be complete before this loop
        // and must not change after it.
        signatures.push_back({texts[i].c_str(), i % 3});
    }
    std::vector<const kw_signature*> list;
    for (const kw_signature& s : signatures) {
        list.push_back(&s);
    }
    const kw_signature_hits hits = kw_signature_hits::whole(data.data(), data.size(), list);
    int found = 0;
    for (const kw_signature& s : signatures) {
        const std::int64_t single = kw_signature_find(data.data(), data.size(), &s);
        EXPECT_EQ(hits.find(s), single) << s.text;
        found += single >= 0 ? 1 : 0;
    }
    // Ten signatures are planted once. This floor keeps the comparison from passing on -1 answers
    // alone, with room for copies that were overwritten.
    EXPECT_GE(found, 8);
}

// The features read their hits from the one pass over the code: a copy of a
// shape in data does not make it ambiguous there, as it does over the whole
// image.
TEST(SignatureHits, TheTitleScanSeesOnlyTheCode) {
    bootfmt::BootImage b = image();
    constexpr std::size_t kDataCopy = kData + 0x8C00; // past the save block
    shapes::put(b.image, kDataCopy, shapes::player_reads()[1]);
    BootFile boot(b);
    // The cheats' configuration is state of the process, so it is changed in a child and the
    // results come back as text on standard error.
    const kwtest::Result r = kwtest::run_in_child([&] {
        std::uint8_t* image = load(boot);
        const kw_code_range code = {0, kCodeBytes};
        const kw_signature_hits hits = runtime_title_scan(image, kImageBytes, &code, 1);
        runtime_cheats_configure(image, kImageBytes, &hits);
        const bool with_code = runtime_cheats_player_record() == image + kPlayer;
        // Configured again without hits, the feature searches the whole image, meets the copy in
        // data and gives no player record.
        runtime_cheats_configure(image, kImageBytes);
        const bool whole = runtime_cheats_player_record() != nullptr;
        std::fprintf(stderr, "%d %d\n", with_code ? 1 : 0, whole ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "1 0\n");
}

} // namespace
