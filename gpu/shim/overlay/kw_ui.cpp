#include "overlay/kw_ui.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <imgui.h>

namespace KwUi {

std::atomic<bool> chinese{false};

namespace {

const char* const kSystemCandidates[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/System/Library/Fonts/PingFang.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/STHeiti Light.ttc",
};

std::mutex candidates_mutex;
std::vector<std::string> test_candidates;

// Basic Latin, Latin-1 and every character of the Chinese texts; built
// once, and kept for the process because the atlas points at it.
const ImWchar* GlyphRanges(ImFontAtlas* atlas) {
    static ImVector<ImWchar> ranges;
    static std::once_flag built;
    std::call_once(built, [atlas] {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(atlas->GetGlyphRangesDefault());
        for (const ChineseText& row : kChineseTexts) {
            builder.AddText(row.chinese);
        }
        builder.BuildRanges(&ranges);
    });
    return ranges.Data;
}

} // namespace

bool WantsChinese(std::string_view language) {
    if (language.size() < 2 || language.substr(0, 2) != "zh") {
        return false;
    }
    return language.size() == 2 || language[2] == '-' || language[2] == '_';
}

const char* Tr(const char* text) {
    if (!text || !chinese.load(std::memory_order_relaxed)) {
        return text;
    }
    const std::size_t length = std::strlen(text);
    for (const ChineseText& row : kChineseTexts) {
        if (row.length == length && std::memcmp(row.english, text, length) == 0) {
            return row.chinese;
        }
    }
    return text;
}

bool UsableFont(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    char magic[4]{};
    if (!in.read(magic, sizeof magic)) {
        return false;
    }
    static constexpr char kTrueType[4] = {0, 1, 0, 0};
    return std::memcmp(magic, kTrueType, 4) == 0 || std::memcmp(magic, "OTTO", 4) == 0 ||
           std::memcmp(magic, "ttcf", 4) == 0;
}

std::vector<std::string> ChineseFontCandidates() {
    std::lock_guard lock(candidates_mutex);
    if (!test_candidates.empty()) {
        return test_candidates;
    }
    return {std::begin(kSystemCandidates), std::end(kSystemCandidates)};
}

void SetChineseFontCandidatesForTest(std::vector<std::string> candidates) {
    std::lock_guard lock(candidates_mutex);
    test_candidates = std::move(candidates);
}

ChineseFontFile FindChineseFont() {
    for (const std::string& path : ChineseFontCandidates()) {
        if (UsableFont(path)) {
            // The collection's Simplified Chinese face.
            const bool noto_collection = std::filesystem::path(path).filename() == "NotoSansCJK-Regular.ttc";
            return {path, noto_collection ? 2 : 0};
        }
    }
    return {};
}

bool MergeChineseFont(ImFontAtlas* atlas, const ChineseFontFile& file, float size) {
    ImFontConfig config;
    config.MergeMode = true;
    config.FontNo = file.face;
    return atlas->AddFontFromFileTTF(file.path.c_str(), size, &config, GlyphRanges(atlas)) != nullptr;
}

bool ConfigureChineseFont(ImFontAtlas* atlas, std::string_view language, const ChineseFontFile& file) {
    chinese.store(false, std::memory_order_relaxed);
    if (!atlas || !WantsChinese(language) || atlas->Fonts.empty() || !UsableFont(file.path)) {
        return false;
    }
    const bool added = MergeChineseFont(atlas, file, 18.0f);
    chinese.store(added, std::memory_order_relaxed);
    return added;
}

std::string HeadingCase(std::string_view text) {
    std::string out(text);
    if (!chinese.load(std::memory_order_relaxed)) {
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
    }
    return out;
}

} // namespace KwUi
