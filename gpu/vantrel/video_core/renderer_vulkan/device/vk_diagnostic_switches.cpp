/*
 * Turns two environment texts into sets of flags and derives a cache version from them. Both
 * records share one path: Parse hands its word table and a pointer to the matching Word field to
 * ParseList, and Current wraps Parse in a static that also prints the result through Announce.
 * Adding a switch takes a flag in the record and a row in its table.
 */
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "kw_settings_environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace Vulkan {
namespace {

// One row type serves both tables, and the pointer for the other record stays null. The member
// argument of ParseList and Announce must therefore name the field its table fills.
struct Word {
    std::string_view text;
    bool LightingTest::*lighting;
    bool AmdPathsOff::*amd;
};

constexpr Word kLightingWords[] = {
    {"shading", &LightingTest::shading, nullptr},
    {"msdepth", &LightingTest::msdepth, nullptr},
    {"dref", &LightingTest::dref, nullptr},
    {"bias", &LightingTest::bias, nullptr},
};

constexpr Word kAmdWords[] = {
    {"mixed", nullptr, &AmdPathsOff::mixed},
    {"shaderext", nullptr, &AmdPathsOff::shaderext},
};

// Sets record.*flag for every listed word; "all" and "1" set every flag.
// Words are separated by spaces and commas and compared case-blind; unknown
// words are ignored.
template <typename Record, std::size_t N>
Record ParseList(const char* text, const Word (&words)[N], bool Record::* Word::*member) {
    Record record{};
    if (!text) {
        return record;
    }
    const std::string_view all_text = text;
    std::size_t pos = 0;
    while (pos < all_text.size()) {
        // With no separator left, find_first_of gives npos, so the end is clamped to the text's
        // length and pos then steps past it, which ends the loop. "dref, bias" gives "dref", an
        // empty piece between comma and space, then "bias".
        const std::size_t end = std::min(all_text.find_first_of(" ,", pos), all_text.size());
        std::string piece(all_text.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty()) {
            continue;
        }
        for (char& c : piece) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        for (const Word& word : words) {
            if (piece == "all" || piece == "1" || piece == word.text) {
                record.*(word.*member) = true;
            }
        }
    }
    return record;
}

// "<prefix> word word" for the set flags, or nothing when none is set.
template <typename Record, std::size_t N>
void Announce(const Record& record, const char* prefix, const Word (&words)[N], bool Record::* Word::*member) {
    std::string line;
    for (const Word& word : words) {
        if (record.*(word.*member)) {
            // Each word brings its own leading space, so the prefixes end in a colon without one.
            line += ' ';
            line += word.text;
        }
    }
    if (!line.empty()) {
        std::printf("%s%s\n", prefix, line.c_str());
    }
}

} // namespace

// The factor 16 keeps the switch bits clear of the base 7: shaderext alone gives 2 * 16 + 7 = 39,
// dref alone 23.
u32 ShaderMetadataVersion(const LightingTest& lighting, const AmdPathsOff& amd) {
    return ((amd.shaderext ? 2u : 0u) + (lighting.dref ? 1u : 0u)) * 16u + 7u;
}

LightingTest LightingTest::Parse(const char* text) {
    return ParseList<LightingTest>(text, kLightingWords, &Word::lighting);
}

LightingTest LightingTest::Current() {
    // The static is initialised on the first call, so later changes to the environment have no
    // effect and the announcement appears once.
    static const LightingTest value = [] {
        const LightingTest parsed = Parse(KwSettings::EnvText(KwSettings::Env::LightingTest));
        Announce(parsed, "GPU: lighting test on:", kLightingWords, &Word::lighting);
        return parsed;
    }();
    return value;
}

AmdPathsOff AmdPathsOff::Parse(const char* text) {
    return ParseList<AmdPathsOff>(text, kAmdWords, &Word::amd);
}

AmdPathsOff AmdPathsOff::Current() {
    static const AmdPathsOff value = [] {
        const AmdPathsOff parsed = Parse(KwSettings::EnvText(KwSettings::Env::AmdPathsOff));
        Announce(parsed, "GPU: amd paths off:", kAmdWords, &Word::amd);
        return parsed;
    }();
    return value;
}

} // namespace Vulkan
