// Listing and deleting saves. Neither takes the library's lock: they only
// read and remove folders.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest_access.h"
#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

// Lists a title's saves for the game and deletes one of them by name. A save is a folder under the
// title's root, paired with a sibling of the same name plus ".sce_sys" that holds its parameter
// record. Both calls refuse to run until the library is marked initialized, and copy the game's
// records into host buffers before reading fields from them. A search gathers the matching
// folders, sorts them in host memory and checks the game's arrays before copying entries out, with
// the two counts last.
constexpr std::size_t kInfoBytes = 48;
// Fixed figures that go into every info entry; they are not measured from the save.
constexpr u64 kInfoBlocks = 32768;
constexpr u64 kInfoFreeBlocks = 16384;
// A name pattern: longer ones are refused.
constexpr std::size_t kPatternBytes = 1024;

template <typename T>
void put(void* record, std::size_t offset, T value) {
    // memcpy keeps the write valid at offsets that are not aligned for T.
    std::memcpy(static_cast<u8*>(record) + offset, &value, sizeof value);
}

struct found_save {
    std::string name;
    u8 param[kSaveParamBytes];
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path); // failures are not reported; the rest still goes
    // A non-zero return would make nftw stop the walk.
    return 0;
}

// FTW_DEPTH hands over a folder's contents before the folder itself, which has to be empty when it
// is removed. FTW_PHYS does not follow links, so a link goes and its target stays.
void remove_tree(const char* path) { ::nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

bool listed(const char* name, const char* pattern) {
    const std::size_t length = std::strlen(name);
    // The limit leaves room for the terminator in the 32-byte name field: 31 characters pass, 32
    // do not. savedata_search relies on it when it copies names out.
    if (name[0] == '.' || length >= kSaveNameBytes) {
        return false;
    }
    if (length > 8 && std::strcmp(name + length - 8, ".sce_sys") == 0) {
        return false;
    }
    return !pattern || pattern[0] == '\0' || savedata_like(pattern, name);
}

// A save's folder that is a link is no save.
bool is_link(DIR* dir, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_LNK;
    }
    struct stat st{};
    // The file system gave no type, so ask for it. An entry that cannot be examined counts as a
    // link and is skipped.
    return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
}

} // namespace

// Matches the whole text, where '%' stands for any run of characters, even an empty one, and '_'
// for exactly one. On a mismatch the last '%' takes one more character and matching restarts
// behind it. With "A%C" and "ABCC", '%' first takes "B", the first C then leaves text over, so it
// grows to "BC" and the last C matches.
bool savedata_like(const char* pattern, const char* text) {
    // Iterative with one back-track point: the last '%' seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '%') {
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up; trailing '%' can still match nothing.
    while (*pattern == '%') {
        ++pattern;
    }
    return *pattern == '\0';
}

s32 savedata_delete(const void* request) {
    if (!savedata().initialized) {
        return kSaveDataNotInitialized;
    }
    // user id at 0, title at 8, name at 16
    u8 r[24];
    char title[kTitleIdBytes];
    char name[kSaveNameBytes];
    if (!request || !guest_copy_in(r, request, sizeof r) || !savedata_read_title(field<const char*>(r, 8), title) ||
        !savedata_read_name(field<const char*>(r, 16), name)) {
        return kSaveDataBadArgument;
    }
    const save_paths p = savedata_paths(field<s32>(r, 0), title, name);
    struct stat st{};
    // lstat looks at the entry itself, so a link whose target is gone is still found.
    if (::lstat(p.data_dir, &st) != 0) {
        return kSaveDataNotFound;
    }
    remove_tree(p.data_dir);
    remove_tree(p.system_dir);
    std::printf("Runtime: save data '%s' deleted\n", name);
    return 0;
}

s32 savedata_search(const void* condition, void* result) {
    if (!savedata().initialized) {
        return kSaveDataNotInitialized;
    }
    // The condition: user id at 0, title at 8, pattern at 16, sort key at
    // 24, order at 28. The result: arrays at 8, 24 and 32, capacity at 16.
    u8 c[32];
    u8 r[40];
    char title[kTitleIdBytes];
    if (!condition || !result || !guest_copy_in(c, condition, sizeof c) || !guest_copy_in(r, result, sizeof r) ||
        !guest_writable(result, 24) || !savedata_read_title(field<const char*>(c, 8), title)) {
        return kSaveDataBadArgument;
    }
    char pattern[kPatternBytes] = {};
    const char* guest_pattern = field<const char*>(c, 16);
    std::size_t pattern_length = 0;
    // Only lengths below the buffer size pass, so the zeroed buffer keeps a terminator after the
    // copy. A null pattern stays empty, which listed() takes as matching every name.
    if (guest_pattern && (!guest_string_length(guest_pattern, sizeof pattern, &pattern_length) ||
                          pattern_length >= sizeof pattern || !guest_copy_in(pattern, guest_pattern, pattern_length))) {
        return kSaveDataBadArgument;
    }
    const u32 key = field<u32>(c, 24);
    const bool descending = field<u32>(c, 28) != 0;
    char root[600];
    savedata_root(field<s32>(c, 0), title, root);

    std::vector<found_save> saves;
    saves.reserve(16);
    // A root that cannot be opened yields no saves, and the search still succeeds with zero hits.
    if (DIR* dir = ::opendir(root)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (!listed(entry->d_name, pattern) || is_link(dir, entry)) {
                continue;
            }
            // The reference holds for this pass only, since a later emplace_back may move the
            // elements.
            found_save& save = saves.emplace_back();
            save.name = entry->d_name;
            char system_dir[680];
            std::snprintf(system_dir, sizeof system_dir, "%s/%s.sce_sys", root, entry->d_name);
            savedata_read_param(system_dir, save.param);
        }
        ::closedir(dir);
    }
    const auto before = [key](const found_save& a, const found_save& b) {
        // Equal values, and any other key, fall through to the name, which is unique within a
        // folder and so makes the order definite.
        if (key == 1 || key == 3) {
            const std::size_t at = key == 1 ? kSaveParamUserAt : kSaveParamTimeAt;
            const s64 va = key == 1 ? field<u32>(a.param, at) : field<s64>(a.param, at);
            const s64 vb = key == 1 ? field<u32>(b.param, at) : field<s64>(b.param, at);
            if (va != vb) {
                return va < vb;
            }
        }
        return a.name < b.name;
    };
    std::sort(saves.begin(), saves.end(), [&](const found_save& a, const found_save& b) {
        // Swapping the arguments keeps a strict ordering, as std::sort requires; negating the
        // result would not, because equal elements would then precede each other.
        return descending ? before(b, a) : before(a, b);
    });

    const u32 hits = static_cast<u32>(saves.size());
    // With 20 hits and a capacity of 10, ten entries are written, and the game gets 20 at offset 0
    // and 10 at offset 20.
    const u32 set = std::min(hits, field<u32>(r, 16));
    u8* names = field<u8*>(r, 8);
    u8* params = field<u8*>(r, 24);
    u8* infos = field<u8*>(r, 32);
    // Every array the game gave takes its entries, or the call writes nothing.
    if (set > 0 && ((names && !guest_writable(names, std::size_t{set} * kSaveNameBytes)) ||
                    (params && !guest_writable(params, std::size_t{set} * kSaveParamBytes)) ||
                    (infos && !guest_writable(infos, std::size_t{set} * kInfoBytes)))) {
        return kSaveDataBadArgument;
    }
    bool stored = true;
    for (u32 i = 0; i < set; ++i) {
        if (names) {
            char name[kSaveNameBytes] = {};
            std::memcpy(name, saves[i].name.c_str(), saves[i].name.size());
            // After one failed copy the remaining ones are skipped, and so are the counts below.
            stored = stored && guest_copy_out(names + std::size_t{i} * kSaveNameBytes, name, sizeof name);
        }
        if (params) {
            stored = stored && guest_copy_out(params + std::size_t{i} * kSaveParamBytes, saves[i].param, kSaveParamBytes);
        }
        if (infos) {
            u8 info[kInfoBytes] = {};
            put<u64>(info, 0, kInfoBlocks);
            put<u64>(info, 8, kInfoFreeBlocks);
            stored = stored && guest_copy_out(infos + std::size_t{i} * kInfoBytes, info, sizeof info);
        }
    }
    return stored && guest_store(static_cast<u32*>(result), hits) &&
                   guest_store(reinterpret_cast<u32*>(static_cast<u8*>(result) + 20), set)
               ? 0
               : kSaveDataBadArgument;
}
