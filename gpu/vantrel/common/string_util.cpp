/*
 * Lowercases, reinterprets and splits strings byte by byte.
 */
#include "common/string_util.h"

#include <cctype>

namespace Common {

std::string ToLower(std::string_view text) {
    std::string out(text);
    ToLowerInPlace(out);
    return out;
}

void ToLowerInPlace(std::string& text) {
    for (char& c : text) {
        // tolower accepts only unsigned char values and EOF, so a negative char is converted
        // first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

std::string_view U8stringToString(std::u8string_view text) {
    // Nothing is copied; the caller's bytes must outlive the view.
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        // For "a,,b," start runs 0, 2, 3, 5, and 5 is the size, which ends the loop.
        start = end + 1;
    }
    return pieces;
}

} // namespace Common
