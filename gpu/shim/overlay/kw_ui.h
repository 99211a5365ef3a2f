// The overlay's language: whether it speaks Chinese, the CJK font merged
// into its font for that, the fixed table of its texts' translations, and
// the capitals of headings.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

struct ImFontAtlas;

namespace KwUi {

// Set once a CJK font was merged: every lookup then answers in Chinese.
extern std::atomic<bool> chinese;

struct ChineseText {
    std::size_t length; // of english, in bytes
    const char* english;
    const char* chinese; // Simplified Chinese, UTF-8
};
// Rows 0 to 2 are the display-mode names; the rest are sorted by their
// English bytes.
extern const ChineseText kChineseTexts[134];

struct ChineseFontFile {
    std::string path; // empty: none
    s32 face = 0;     // index inside a collection
};

// "zh", or zh followed by '-' or '_' and anything (case-sensitive).
bool WantsChinese(std::string_view language);
// The Chinese row of an English text while Chinese is on, else the text.
const char* Tr(const char* text);
// A regular file that begins as a TrueType, OpenType or collection font.
bool UsableFont(const std::string& path);
// The first usable file of the system's candidates, or an empty path.
ChineseFontFile FindChineseFont();
// The same over a list of files, tried in order; each damaged one before
// the one taken is said once, an absent one not at all.
ChineseFontFile FindChineseFontAmong(const std::vector<std::string>& candidates);
// The files FindChineseFont tries, in order.
std::vector<std::string> ChineseFontCandidates();
// Merges the font into the atlas' last font at 18 px when the language
// asks for Chinese and the atlas holds a font; sets chinese to the result.
bool ConfigureChineseFont(ImFontAtlas* atlas, std::string_view language, const ChineseFontFile& file);
// Merges the font into the atlas' last font at size px with every character
// of the table (the atlas keeps pointing at the ranges).
bool MergeChineseFont(ImFontAtlas* atlas, const ChineseFontFile& file, float size);
// a-z in capitals unless Chinese is on; other bytes stay.
std::string HeadingCase(std::string_view text);

} // namespace KwUi
