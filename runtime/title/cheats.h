// The menu's cheats (no damage, infinite zorvic breath, all grolm unlocked):
// found by signature at start-up, then held in the game's memory by a thread.
#pragma once

#include <cstdint>
#include <vector>

#include "types.h"

struct kw_signature;
class kw_signature_hits;

constexpr u64 kPlayerRecordBytes = 208;
constexpr u64 kSaveBlockBytes = 31720;
constexpr u64 kGrolmRecordsAt = 1452;
constexpr u64 kGrolmRecordBytes = 1316;
constexpr u32 kGrolmCount = 23;
constexpr u32 kGrolmNeverTouched = 11;

// Cheat mask bits.
enum : u32 { cheat_no_damage = 1, cheat_infinite_breath = 2, cheat_all_grolm = 4 };

// Every signature the cheats look for, for the one pass over the code.
void runtime_cheats_signatures(std::vector<const kw_signature*>* out);
// Finds the player record and the save block in the image, from the hits of
// the signatures (without hits they are searched over the whole image);
// tells the GPU library which cheats this build offers.
void runtime_cheats_configure(const u8* image, u64 length, const kw_signature_hits* hits = nullptr);

extern "C" {
// Starts the holder thread when anything was found.
void runtime_cheats_start();
// The save block's address, or null.
const void* runtime_save_block();
}

// Where the holder reads the chosen cheats and the online room state; the
// GPU library's menu and online play by default. Call before the start.
void runtime_cheats_set_sources(std::uint32_t (*mask)(), int (*in_room)());
// The player record's address, or null.
u8* runtime_cheats_player_record();
