#include "overlay/kw_ui.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_internal.h>

#include "common/durable_file.h"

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

namespace {

// The largest CJK collections are some 20 MiB; a larger file is no font.
constexpr u64 kMaxFontBytes = 64u << 20;

struct LibraryDeleter {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// Empty when FreeType opens face `face` of the bytes and draws every
// character of the Chinese texts that the face maps; else why not. Dear
// ImGui's own reader stops the process on a font it cannot parse, so no
// font reaches it unchecked.
std::string CheckFace(const std::vector<u8>& bytes, s32 face_index) {
    static constexpr char kTrueType[4] = {0, 1, 0, 0};
    if (bytes.size() < 12 || (std::memcmp(bytes.data(), kTrueType, 4) != 0 &&
                              std::memcmp(bytes.data(), "OTTO", 4) != 0 && std::memcmp(bytes.data(), "ttcf", 4) != 0)) {
        return "not a TrueType or OpenType font";
    }
    FT_Library raw_library = nullptr;
    if (FT_Init_FreeType(&raw_library) != 0) {
        return "FreeType is unavailable";
    }
    const std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library(raw_library);
    FT_Face raw_face = nullptr;
    if (FT_New_Memory_Face(raw_library, bytes.data(), static_cast<FT_Long>(bytes.size()), face_index, &raw_face) !=
        0) {
        return "FreeType cannot open it";
    }
    const std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw_face);
    if (!FT_IS_SCALABLE(raw_face) || raw_face->num_glyphs < 1 || FT_Set_Pixel_Sizes(raw_face, 0, 18) != 0) {
        return "no scalable glyphs";
    }
    u32 mapped = 0;
    for (const ChineseText& row : kChineseTexts) {
        for (const char* at = row.chinese; *at;) {
            unsigned int c = 0;
            at += ImTextCharFromUtf8(&c, at, nullptr);
            // CJK characters only: a Latin font maps the texts' punctuation.
            if (c < 0x2E80) {
                continue;
            }
            const FT_UInt glyph = FT_Get_Char_Index(raw_face, c);
            if (glyph == 0) {
                continue;
            }
            if (FT_Load_Glyph(raw_face, glyph, FT_LOAD_DEFAULT) != 0) {
                return "FreeType cannot load its glyphs";
            }
            ++mapped;
        }
    }
    return mapped == 0 ? "no Chinese glyphs" : "";
}

// The bytes of a usable font file, or why it is not (a FIFO, a device and a
// directory are refused unread, a huge file unread).
std::string ReadFont(const std::string& path, s32 face, std::vector<u8>& bytes) {
    bytes.clear();
    if (path.empty()) {
        return "no path";
    }
    const Common::FS::ReadResult read = Common::FS::ReadBounded(path, kMaxFontBytes, bytes);
    if (read.too_large) {
        return "larger than 64 MiB";
    }
    if (!read) {
        return read.status.Text();
    }
    std::string why = CheckFace(bytes, face);
    if (!why.empty()) {
        bytes.clear();
    }
    return why;
}

// The checked bytes of the font last merged; the atlas points at them for
// the life of the process.
std::mutex font_mutex;
std::string font_path;
std::vector<u8> font_bytes;

// The face index FindChineseFont gives a file.
s32 FaceOf(const std::string& path) {
    // The collection's Simplified Chinese face.
    return std::filesystem::path(path).filename() == "NotoSansCJK-Regular.ttc" ? 2 : 0;
}

} // namespace

bool UsableFont(const std::string& path) {
    std::vector<u8> bytes;
    return ReadFont(path, FaceOf(path), bytes).empty();
}

std::vector<std::string> ChineseFontCandidates() {
    return {std::begin(kSystemCandidates), std::end(kSystemCandidates)};
}

ChineseFontFile FindChineseFont() { return FindChineseFontAmong(ChineseFontCandidates()); }

ChineseFontFile FindChineseFontAmong(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            continue;
        }
        std::vector<u8> bytes;
        const s32 face = FaceOf(path);
        if (const std::string why = ReadFont(path, face, bytes); !why.empty()) {
            std::printf("Overlay: CJK font %s not used: %s\n", path.c_str(), why.c_str());
            continue;
        }
        std::scoped_lock lock{font_mutex};
        font_path = path;
        font_bytes = std::move(bytes);
        return {path, face};
    }
    return {};
}

bool MergeChineseFont(ImFontAtlas* atlas, const ChineseFontFile& file, float size) {
    std::scoped_lock lock{font_mutex};
    if (file.path.empty()) {
        return false;
    }
    // Read and checked once; the file is not opened again, so a file that
    // changed since the check never reaches the atlas.
    if (font_path != file.path || font_bytes.empty()) {
        std::vector<u8> bytes;
        if (const std::string why = ReadFont(file.path, file.face, bytes); !why.empty()) {
            std::printf("Overlay: CJK font %s not used: %s\n", file.path.c_str(), why.c_str());
            return false;
        }
        font_path = file.path;
        font_bytes = std::move(bytes);
    }
    ImFontConfig config;
    config.MergeMode = true;
    config.FontNo = file.face;
    // The bytes stay here for the process: the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    return atlas->AddFontFromMemoryTTF(font_bytes.data(), static_cast<int>(font_bytes.size()), size, &config,
                                       GlyphRanges(atlas)) != nullptr;
}

bool ConfigureChineseFont(ImFontAtlas* atlas, std::string_view language, const ChineseFontFile& file) {
    chinese.store(false, std::memory_order_relaxed);
    if (!atlas || !WantsChinese(language) || atlas->Fonts.empty() || file.path.empty()) {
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
