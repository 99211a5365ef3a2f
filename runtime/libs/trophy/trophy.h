// The console's trophy library for the one local user: the unlock mask in
// trophies.dat, the trophies and icons of the game's trophy00.trp, names and
// details from a text file, the overlay's trophy page and its toasts.
#pragma once

#include <cstddef>

#include "kwgpu.h"
#include "types.h"

static_assert(sizeof(trophy_info) == 40, "the overlay's trophy record");

extern "C" {
const void* runtime_trophy_resolve(const char* name);
}

constexpr int kTrophyIds = 128;
constexpr int kTrophyLabels = 9;
constexpr std::size_t kTrophyNameBytes = 64;
constexpr std::size_t kTrophyDetailBytes = 160;
constexpr std::size_t kTrophyLabelBytes = 200;

// The index of a trophy00.trp held in memory (big-endian numbers): entries
// of entry_size bytes from byte 96, each a 32-byte name, the data's u64
// offset at 32 and its u64 size at 40. Every bound is against `size`, the
// bytes actually held.
struct trp_index {
    const u8* data = nullptr;
    u64 size = 0;
    u32 files = 0;
    u32 entry_size = 0;
};
enum class trp_check { ok, bad_header, bad_entry_size };
trp_check trp_open(const u8* data, u64 size, trp_index& index);
// The trophy ids named by "TROP%03d.PNG" entries, in file order (at most
// kTrophyIds); gives their number.
int trp_trophy_ids(const trp_index& index, int (&ids)[kTrophyIds]);
// The PNG bytes of trophy id's icon, or false.
bool trp_icon(const trp_index& index, int id, const void** png, u64* png_size);

// The trophy texts a text file gives, and the overlay's nine labels.
struct trophy_texts {
    char names[kTrophyIds][kTrophyNameBytes] = {};
    char details[kTrophyIds][kTrophyDetailBytes] = {};
    char labels[kTrophyLabels][kTrophyLabelBytes] = {};
};
// Reads a text file into texts: the number of trophy lines stored, or -1
// when the file cannot be opened.
int trophy_read_texts(const char* path, trophy_texts& texts);
// One line of a text file (without limits on its length beyond its own).
bool trophy_text_line(const char* line, trophy_texts& texts);

// What the library asks of the GPU library; its exports unless a test puts
// its own in place.
struct trophy_overlay {
    bool (*achievements_enabled)();
    void (*toast_trophy)(const char* title, const char* detail, const void* png, std::size_t png_size);
    void (*trophy_setup)(const char* const labels[9], const trophy_info* trophies, int count,
                         const uint32_t unlocked[4]);
};
void trophy_set_overlay(const trophy_overlay& overlay);

// The console functions (trophy_library.cpp).
s32 trophy_create_context(s32* context, s32 user, u64 service_label, u64 options);
s32 trophy_create_handle(s32* handle);
s32 trophy_register_context(s32 context, s32 handle, u64 options);
s32 trophy_unlock(s32 context, s32 handle, s32 id, s32* platinum);
s32 trophy_game_info(s32 context, s32 handle, void* details, void* data);
s32 trophy_trophy_info(s32 context, s32 handle, s32 id, void* details, void* data);
s32 trophy_unlock_state(s32 context, s32 handle, u32* flags, u32* count);
s32 trophy_release(s32 id);
