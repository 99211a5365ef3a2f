// The trophy text file: "id=name|detail" lines and "@key=text" labels for
// the overlay's trophy page; comments start with '#'.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "savedata.h"
#include "trophy.h"

namespace {

// The order the overlay takes them in.
constexpr const char* trophy_label_keys[kTrophyLabels] = {"heading", "notice",        "unlocked",    "locked", "all",
                                                          "only_unlocked", "only_locked", "counter", "hint"};
constexpr std::size_t kLineBytes = 512;

// Only the space counts, so a tab inside a name or detail is kept.
bool is_space(char c) { return c == ' '; }

// Copies [from, to) into out (size bytes with the zero), without cutting a
// UTF-8 sequence in two.
void copy_cut(const char* from, const char* to, char* out, std::size_t size) {
    // When the text doesn't fit, from[n] is the first byte left out. A continuation byte there
    // means the cut falls inside a character, so n moves back to that character's first byte. With
    // size 4 and the bytes 'a' 'b' C3 A9, n goes from 3 to 2 and out holds "ab".
    std::size_t n = static_cast<std::size_t>(to - from);
    if (n >= size) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(out, from, n);
    out[n] = '\0';
}

void trim(const char*& from, const char*& to) {
    while (from < to && is_space(*from)) {
        ++from;
    }
    while (to > from && is_space(to[-1])) {
        --to;
    }
}

} // namespace

bool trophy_text_line(const char* line, trophy_texts& texts) {
    if (std::strncmp(line, "\xEF\xBB\xBF", 3) == 0) {
        line += 3;
    }
    const char* equals = std::strchr(line, '=');
    if (line[0] == '#' || !equals) {
        return false;
    }
    const char* end = line + std::strlen(line);
    // The bound at equals + 1 keeps an empty value from pulling end back over the '=', so end -
    // value is never negative below.
    while (end > equals + 1 && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ')) {
        --end;
    }
    const char* value = equals + 1;
    while (value < end && *value == ' ') {
        ++value;
    }
    if (line[0] == '@') {
        // For "@hint=Press" this is 4. The key must match exactly, so "@hint =Press", with length
        // 5, matches no label.
        const std::size_t key_length = static_cast<std::size_t>(equals - line - 1);
        for (int k = 0; k < kTrophyLabels; ++k) {
            if (std::strlen(trophy_label_keys[k]) == key_length &&
                std::strncmp(line + 1, trophy_label_keys[k], key_length) == 0) {
                copy_cut(value, end, texts.labels[k], kTrophyLabelBytes);
            }
        }
        return false;
    }
    int id = 0;
    const char* p = line;
    // The loop stops once id passes kTrophyIds, so a long run of digits can't overflow the int.
    // The digits left over then make p differ from equals and the line is refused.
    for (; p < equals && *p >= '0' && *p <= '9' && id <= kTrophyIds; ++p) {
        id = id * 10 + (*p - '0');
    }
    const char* digits_end = p;
    while (p < equals && *p == ' ') {
        ++p;
    }
    // Refuses a line with no digits, with anything but spaces between number and '=', or with an
    // id outside the arrays. "7 = Name|Detail" passes with id 7.
    if (digits_end == line || p != equals || id >= kTrophyIds) {
        return false;
    }
    const char* bar = static_cast<const char*>(std::memchr(value, '|', static_cast<std::size_t>(end - value)));
    const char* name_from = value;
    const char* name_to = bar ? bar : end;
    trim(name_from, name_to);
    if (name_from == name_to) {
        return false;
    }
    copy_cut(name_from, name_to, texts.names[id], kTrophyNameBytes);
    // Without a bar the detail range is empty, so an empty string is stored and replaces the
    // detail of an earlier line with the same id.
    const char* detail_from = bar ? bar + 1 : end;
    const char* detail_to = end;
    trim(detail_from, detail_to);
    copy_cut(detail_from, detail_to, texts.details[id], kTrophyDetailBytes);
    return true;
}

int trophy_read_texts(const char* path, trophy_texts& texts) {
    // Only a regular file is read: a FIFO would never end.
    const int fd = savedata_open_regular(AT_FDCWD, path, O_RDONLY);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!file) {
        // fclose closes the descriptor only once fdopen has succeeded, so a failed fdopen leaves
        // it to be closed here.
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    char line[kLineBytes];
    int stored = 0;
    while (std::fgets(line, sizeof line, file)) {
        const std::size_t length = std::strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            // A longer line: its first 511 bytes count, the rest is skipped.
            int c = 0;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
        }
        // Counts accepted lines, not distinct trophies: two lines for one id add 2.
        stored += trophy_text_line(line, texts) ? 1 : 0;
    }
    std::fclose(file);
    return stored;
}
