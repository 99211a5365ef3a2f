// Byte-wise string helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Common {

std::string ToLower(std::string_view text);
void ToLowerInPlace(std::string& text);
std::string_view U8stringToString(std::u8string_view text);
// Pieces between delimiters, like successive line reads: "" gives none, a
// trailing delimiter adds no empty piece, inner empty pieces are kept.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

} // namespace Common
