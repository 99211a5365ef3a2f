// The choice dialogs as the overlay takes them: plain arguments of the
// dialog exports turned into the strings and pictures of one request.
#pragma once

#include <cstddef>

namespace KwDialogs {

// Opens a choice with one picture per item, loaded from picture_paths (null,
// or null entries: no picture). A picture that does not load is logged and
// left empty. count is at least 1 and items holds count strings.
void OpenChoice(const char* title, const char* const* items, const char* const* picture_paths, int count,
                int default_index);

// Opens a choice with one large picture decoded from png (at most 4 MiB);
// without a picture the message gets a line feed and fallback_text.
void OpenConfirm(const char* title, const char* const* items, int count, int default_index, const void* png,
                 std::size_t png_size, const char* text, const char* fallback_text);

} // namespace KwDialogs
