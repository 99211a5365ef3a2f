/*
 * Finds the player record and the save block in the game image, then keeps the chosen cheats
 * applied to them from a background thread. Configuring resolves both addresses from signature
 * hits and reports to the GPU library which cheats are possible; starting fills in default sources
 * and launches the thread. Each round of the thread reads the menu's mask, drops the player cheats
 * while in an online room, and writes the game's memory. All of this shares one static state, so
 * sources and addresses must be set before the start.
 */
#include "cheats.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>

#include "kwgpu.h"
#include "online_state.h"
#include "signature_search.h"

extern "C" {
// Weak so that the runtime also runs with a GPU library without the menu.
[[gnu::weak]] uint32_t kwgpu_cheats(void);
[[gnu::weak]] void kwgpu_cheats_found(int mask);
}

namespace {

// The result 17 is the displacement of the lea that loads the table's address.
constexpr kw_signature kPlayerTable = {
    "55 48 89 e5 41 57 41 56 41 55 41 54 53 50 4c 8d 25 ?? ?? ?? ?? 41 c7 84 24 ?? ?? ?? ?? 00 00 00 00", 17};
// Game code that uses the fields held below: the first reads offset 0x34 (52), the second 0x48
// (72), the third 0x38 and 0x3c (56 and 60). Finding all three confirms that this build has the
// expected layout.
constexpr kw_signature kPlayerReads[] = {
    {"48 8b 83 18 08 00 00 c5 fa 10 40 34 c5 fa 59 05 ?? ?? ?? ?? 4c 89 f7 e8 ?? ?? ?? ??", 0},
    {"48 8b 83 18 08 00 00 83 78 48 00 0f 84 ?? ?? ?? ?? f7 83 3c 06 00 00 00 10 10 00 0f 85 ?? ?? ?? ??", 0},
    {"c5 fa 10 50 38 c5 fa 10 8b 60 09 00 00 c5 fa 10 83 64 09 00 00 c5 f8 2e c1 c5 e0 57 db 77 08 c5 f2 5e 9b 68 09 "
     "00 00 c5 f8 2e da 76 31 c5 f2 58 48 3c",
     0},
};
constexpr kw_signature kSaveBlock = {
    "49 89 fe 48 8d 1d ?? ?? ?? ?? 8b 83 80 46 0d 00 41 89 46 0c 8a 83 b0 46 0d 00 41 88 46 0a 8a 83 f4 46 0d 00 41 "
    "88 46 0b 8b 83 c0 46 0d 00 41 89 46 10 48 8d bb 88 00 00 00 e8",
    6};
// Two variants of the same pair. The first of each pair steps by 0x524, which is
// kGrolmRecordBytes, and the second reads a byte at record + 4 + index, the bytes that
// unlock_grolm sets.
constexpr kw_signature kGrolmReads[2][2] = {
    {{"49 89 ff 4c 8d 25 ?? ?? ?? ?? 49 83 c4 10 49 81 c7 24 05 00 00 31 db 45 31 f6", 0},
     {"48 63 c6 8a 44 07 04 c3 0f 1f 84 00 00 00 00 00 55 48 89 e5 41 56 53 48 89 fb 83 3b 08", 0}},
    {{"48 89 fb 48 81 c3 24 05 00 00 45 31 f6 41 bf 10 00 00 00 4c 8d 25 ?? ?? ?? ??", 0},
     {"48 63 c6 8a 44 07 04 c3 0f 1f 84 00 00 00 00 00 c7 47 04 01 01 01 01 c3", 0}},
};

constexpr long kHoldPeriodNs = 10000000;  // 10 ms while a cheat is on
constexpr long kIdlePeriodNs = 100000000; // 100 ms otherwise

// One 32-bit word of the player record that a cheat pins. held is the pinned value as raw bits,
// for floats and integers alike; saved is the last value the game itself had there, valid while
// is_held is true.
struct held_field {
    u64 offset;
    u32 bit;
    u32 held;
    u32 saved = 0;
    bool is_held = false;
};

constexpr u32 float_bits(float f) { return __builtin_bit_cast(u32, f); }

struct cheat_state {
    u8* player = nullptr;
    u8* save = nullptr;
    std::uint32_t (*mask)() = nullptr;
    int (*in_room)() = nullptr;
    held_field fields[4] = {
        {52, cheat_infinite_breath, float_bits(10.0f)},
        {56, cheat_no_damage, float_bits(-1.0f)},
        {60, cheat_no_damage, float_bits(100000.0f)},
        {72, cheat_no_damage, 1},
    };
};

cheat_state cheats;

// The rip-relative target of the signature's displacement, when it leaves
// `size` bytes of image, or null.
u8* rip_target(const u8* image, u64 length, const kw_signature_hits& hits, const kw_signature& s, u64 size) {
    const s64 target = kw_rip_target(image, length, hits.find(s), size);
    return target < 0 ? nullptr : const_cast<u8*>(image) + target;
}

// The game's own code uses the same words while the holder runs, so each is accessed whole, by a
// relaxed atomic.
u32 load32(const u8* at) { return __atomic_load_n(reinterpret_cast<const u32*>(at), __ATOMIC_RELAXED); }
void store32(u8* at, u32 v) { __atomic_store_n(reinterpret_cast<u32*>(at), v, __ATOMIC_RELAXED); }

void hold_player(cheat_state& state, u32 mask) {
    for (held_field& f : state.fields) {
        u8* at = state.player + f.offset;
        const u32 now = load32(at);
        if (mask & f.bit) {
            // A differing value is the game's own, so it becomes the one to give back. If the game
            // writes 7.5 to the breath field, 7.5 is saved and 10 stored; switching the cheat off
            // puts 7.5 back. A field that already equals held needs no write and saves nothing.
            if (now != f.held) {
                f.saved = now;
                f.is_held = true;
                store32(at, f.held);
            }
        } else if (f.is_held) {
            // The game's own change since the cheat took hold is kept.
            if (now == f.held) {
                store32(at, f.saved);
            }
            f.is_held = false;
        }
    }
}

void unlock_grolm(u8* save) {
    for (u32 id = 1; id <= kGrolmCount; ++id) {
        if (id == kGrolmNeverTouched) {
            continue;
        }
        // Ids start at 1, records at 0. The last, id 23, begins at 1452 + 22 * 1316 = 30404 and
        // ends at 31720, exactly kSaveBlockBytes.
        u8* record = save + kGrolmRecordsAt + (id - 1) * kGrolmRecordBytes;
        // A record whose first word is not its own id is left alone, so nothing is written before
        // the game has filled it in.
        if (load32(record) != id) {
            continue;
        }
        for (int i = 4; i < 8; ++i) {
            // Only zero bytes become 1, so other values survive. Unlike the player fields, these
            // are not put back when the cheat is switched off.
            if (__atomic_load_n(record + i, __ATOMIC_RELAXED) == 0) {
                __atomic_store_n(record + i, u8{1}, __ATOMIC_RELAXED);
            }
        }
    }
}

void* holder(void*) {
    cheat_state& state = cheats;
    bool paused = false;
    for (;;) {
        u32 mask = state.mask ? state.mask() : 0;
        const bool in_room = state.in_room && state.in_room() != 0;
        // Clearing the bits makes hold_player restore the game's values during the session. The
        // grolm bit stays, and paused limits the message to once per pause.
        if (in_room && (mask & (cheat_no_damage | cheat_infinite_breath))) {
            mask &= ~(cheat_no_damage | cheat_infinite_breath);
            if (!paused) {
                std::printf("Cheats: No damage and Infinite zorvic breath pause during online play\n");
                std::fflush(stdout);
                paused = true;
            }
        } else if (!in_room && paused) {
            std::printf("Cheats: back on after online play\n");
            std::fflush(stdout);
            paused = false;
        }
        // Called even with an empty mask, since that is how a cheat just switched off gets
        // released.
        if (state.player) {
            hold_player(state, mask);
        }
        if (state.save && (mask & cheat_all_grolm)) {
            unlock_grolm(state.save);
        }
        // The mask is the one left after the online pause, so a pause with no other cheat on also
        // slows the polling.
        const timespec pause = {0, mask != 0 ? kHoldPeriodNs : kIdlePeriodNs};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

std::uint32_t default_mask() { return kwgpu_cheats ? kwgpu_cheats() : 0; }

} // namespace

void runtime_cheats_set_sources(std::uint32_t (*mask)(), int (*in_room)()) {
    cheats.mask = mask;
    cheats.in_room = in_room;
}

u8* runtime_cheats_player_record() { return cheats.player; }

const void* runtime_save_block() { return cheats.save; }

void runtime_cheats_signatures(std::vector<const kw_signature*>* out) {
    out->push_back(&kPlayerTable);
    for (const kw_signature& s : kPlayerReads) {
        out->push_back(&s);
    }
    out->push_back(&kSaveBlock);
    for (const auto& variant : kGrolmReads) {
        for (const kw_signature& s : variant) {
            out->push_back(&s);
        }
    }
}

void runtime_cheats_configure(const u8* image, u64 length, const kw_signature_hits* given) {
    kw_signature_hits own;
    const kw_signature_hits& hits =
        kw_signature_hits::given_or_whole(given, &own, image, length, runtime_cheats_signatures);
    const auto found = [&](const kw_signature& s) { return hits.find(s) >= 0; };
    cheats.player = nullptr;
    cheats.save = nullptr;
    if (found(kPlayerTable) && found(kPlayerReads[0]) && found(kPlayerReads[1]) && found(kPlayerReads[2])) {
        cheats.player = rip_target(image, length, hits, kPlayerTable, kPlayerRecordBytes);
    }
    for (const auto& variant : kGrolmReads) {
        // Both signatures must come from the same variant; one from each proves no known layout.
        if (found(variant[0]) && found(variant[1])) {
            cheats.save = rip_target(image, length, hits, kSaveBlock, kSaveBlockBytes);
            if (cheats.save) {
                break;
            }
        }
    }
    int mask = 0;
    if (cheats.player) {
        mask |= cheat_no_damage | cheat_infinite_breath;
    } else {
        std::printf("Cheats: the player table was not found in this game build: no health or breath cheats\n");
    }
    if (cheats.save) {
        mask |= cheat_all_grolm;
    } else {
        std::printf("Cheats: the grolm records were not found in this game build: no grolm unlock\n");
    }
    if (kwgpu_cheats_found) {
        // Reported even when the mask is 0.
        kwgpu_cheats_found(mask);
    }
    if (cheats.player) {
        std::printf("Cheats: player table at image offset 0x%lx\n", static_cast<unsigned long>(cheats.player - image));
    }
    if (cheats.save) {
        std::printf("Cheats: save data at image offset 0x%lx\n", static_cast<unsigned long>(cheats.save - image));
    }
}

void runtime_cheats_start() {
    if (!cheats.player && !cheats.save) {
        return;
    }
    // Sources set beforehand are kept; only empty ones get the defaults.
    if (!cheats.mask) {
        cheats.mask = default_mask;
    }
    if (!cheats.in_room) {
        cheats.in_room = runtime_online_in_room;
    }
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&thread, &attr, holder, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        // Without the thread no cheat can act, so the addresses are dropped and the earlier report
        // is withdrawn. runtime_save_block returns null from then on.
        cheats.player = nullptr;
        cheats.save = nullptr;
        if (kwgpu_cheats_found) {
            kwgpu_cheats_found(0);
        }
        std::printf("Cheats: cannot start their thread: no cheats\n");
    }
}
