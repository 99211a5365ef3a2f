// Opening fonts: the game's font files and memory images, and the system set
// served from host fonts. Every face gets the Unicode character map.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "console_error.h"
#include "font_entries.h"
#include "font_state.h"
#include "guest_access.h"
#include "guest_files.h"

namespace font {

namespace {

// The host fonts that stand in for the console's system set, first found first.
constexpr const char* kSystemFonts =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf;/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc;"
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc;/usr/share/fonts/TTF/DejaVuSans.ttf";
constexpr s64 kMaxFileBytes = 0x10000000; // a guest font file must be smaller
constexpr std::size_t kMaxPathBytes = 1024;
constexpr u32 kFaceIndexLimit = 64;

// The first free slot, made ready for a font of the library; null when all are taken.
font_slot* take_slot(font_state& s, u64 library, int* index) {
    for (int i = 0; i < kFontSlots; ++i) {
        if (!s.slots[i].in_use) {
            s.slots[i] = font_slot{};
            s.slots[i].in_use = true;
            s.slots[i].library = library;
            *index = i;
            return &s.slots[i];
        }
    }
    return nullptr;
}

// Adds face `index` of the bytes to the slot; FreeType's error, or 0.
FT_Error add_face(font_state& s, font_slot& slot, const u8* data, std::size_t size, FT_Long index,
                  font_bytes owner) {
    FT_Face face = nullptr;
    if (const FT_Error error = FT_New_Memory_Face(s.ft, data, static_cast<FT_Long>(size), index, &face)) {
        return error;
    }
    // A face without a Unicode map keeps its default one.
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    slot.faces[slot.face_count++] = font_face{face, std::move(owner)};
    return 0;
}

// Gives the game the slot's handle; an out-pointer it cannot take frees the slot again.
s32 hand_out(font_slot& slot, int index, u64* out, u64* handle) {
    *handle = font_handle(index);
    if (!guest_store(out, *handle)) {
        release_slot(slot);
        return kFontBadArgument;
    }
    return kConsoleOk;
}

// A new font of one face of the bytes, handed to the game.
s32 open_face(font_state& s, u64 library, const u8* data, std::size_t size, FT_Long face_index, font_bytes owner,
              u64* out, font_slot** opened, u64* handle) {
    int index = 0;
    font_slot* slot = take_slot(s, library, &index);
    if (!slot) {
        return kFontNoSlot;
    }
    if (add_face(s, *slot, data, size, face_index, std::move(owner)) != 0) {
        release_slot(*slot);
        return kFontDataRejected;
    }
    *opened = slot;
    return hand_out(*slot, index, out, handle);
}

// A guest file read whole, or null when it is missing, empty, too large or
// cannot be read to its end.
font_bytes read_guest_file(const char* path) {
    const int fd = runtime_file_open(path, 0, 0);
    if (fd < 0) {
        return nullptr;
    }
    font_bytes bytes;
    const s64 size = runtime_file_lseek(fd, 0, 2);
    if (size > 0 && size < kMaxFileBytes && runtime_file_lseek(fd, 0, 0) == 0) {
        auto data = std::make_shared<std::vector<u8>>(static_cast<std::size_t>(size));
        s64 done = 0;
        while (done < size) {
            const s64 got = runtime_file_read(fd, data->data() + done, static_cast<u64>(size - done));
            if (got <= 0) {
                break;
            }
            done += got;
        }
        if (done == size) {
            bytes = std::move(data);
        }
    }
    runtime_file_close(fd);
    return bytes;
}

// A host font file read whole (1 byte to 0xFFFFFFF bytes), or null. Open
// sets share the bytes of one file while any of them holds it.
font_bytes read_host_file(const std::string& path) {
    static std::map<std::string, std::weak_ptr<const std::vector<u8>>> shared;
    if (font_bytes held = shared[path].lock()) {
        return held;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    font_bytes bytes;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size < kMaxFileBytes) {
        auto data = std::make_shared<std::vector<u8>>(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (done < data->size()) {
            const ssize_t got = read(fd, data->data() + done, data->size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        if (done == data->size()) {
            bytes = std::move(data);
            shared[path] = bytes;
        }
    }
    close(fd);
    return bytes;
}

const char* family_of(FT_Face face) { return face->family_name ? face->family_name : "?"; }

} // namespace

s32 open_file(u64 library, const char* path, u32, const void* options, u64* out) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    if (!library_valid(s, library)) {
        return kFontBadLibrary;
    }
    std::size_t length = 0;
    if (!path || !out || !guest_string_length(path, kMaxPathBytes, &length)) {
        return kFontBadArgument;
    }
    const std::string name(path, length);
    font_bytes bytes = length < kMaxPathBytes ? read_guest_file(name.c_str()) : nullptr;
    if (!bytes) {
        std::printf("Runtime: font file %s not found\n", name.c_str());
        return kFontFileUnreadable;
    }
    FT_Long face_index = 0;
    if (options) {
        u32 index = 0;
        std::memcpy(&index, static_cast<const u8*>(options) + 8, sizeof index);
        face_index = index < kFaceIndexLimit ? index : 0;
    }
    font_slot* slot = nullptr;
    u64 handle = 0;
    const u8* data = bytes->data();
    const std::size_t size = bytes->size();
    if (const s32 status = open_face(s, library, data, size, face_index, std::move(bytes), out, &slot, &handle)) {
        return status;
    }
    std::snprintf(slot->description, sizeof slot->description, "%s", name.c_str());
    std::printf("Runtime: font %llx opened from %s\n", static_cast<unsigned long long>(handle), name.c_str());
    return kConsoleOk;
}

s32 open_memory(u64 library, const void* data, u32 size, const void*, u64* out) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    if (!library_valid(s, library)) {
        return kFontBadLibrary;
    }
    if (size == 0 || !data || !out) {
        return kFontBadArgument;
    }
    font_slot* slot = nullptr;
    u64 handle = 0;
    if (const s32 status = open_face(s, library, static_cast<const u8*>(data), size, 0, nullptr, out, &slot, &handle)) {
        return status;
    }
    FT_Face face = slot->faces[0].face;
    std::snprintf(slot->description, sizeof slot->description, "%s %s", family_of(face),
                  face->style_name ? face->style_name : "");
    std::printf("Runtime: font %llx opened from memory: %s (%u bytes)\n", static_cast<unsigned long long>(handle),
                slot->description, size);
    return kConsoleOk;
}

s32 open_set(u64 library, u32 set, u32, const void*, u64* out) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    if (!library_valid(s, library)) {
        return kFontBadLibrary;
    }
    if (!out) {
        return kFontBadArgument;
    }
    int index = 0;
    font_slot* slot = take_slot(s, library, &index);
    if (!slot) {
        return kFontNoSlot;
    }
    const char* configured = std::getenv("KW_SYSTEM_FONT");
    const std::string list = configured && configured[0] != '\0' ? configured : kSystemFonts;
    for (std::size_t at = 0; at <= list.size() && slot->face_count < kFacesPerFont;) {
        std::size_t end = list.find(';', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string path = list.substr(at, end - at);
        at = end + 1;
        font_bytes bytes = path.empty() ? nullptr : read_host_file(path);
        if (bytes) {
            const u8* data = bytes->data();
            const std::size_t size = bytes->size();
            add_face(s, *slot, data, size, 0, std::move(bytes));
        }
    }
    if (slot->face_count == 0) {
        release_slot(*slot);
        std::printf("Runtime: font set 0x%08x: no host font found (set KW_SYSTEM_FONT)\n", set);
        return kFontNoSystemFont;
    }
    u64 handle = 0;
    if (const s32 status = hand_out(*slot, index, out, &handle)) {
        return status;
    }
    std::snprintf(slot->description, sizeof slot->description, "system set 0x%08x (%s)", set,
                  family_of(slot->faces[0].face));
    std::printf("Runtime: font %llx is %s, %d faces\n", static_cast<unsigned long long>(handle), slot->description,
                slot->face_count);
    return kConsoleOk;
}

s32 close_font(u64 font) {
    font_state& s = fonts();
    const std::lock_guard hold(s.lock);
    font_slot* slot = find_font(s, font);
    if (!slot) {
        return kFontBadFont;
    }
    release_slot(*slot);
    return kConsoleOk;
}

} // namespace font
