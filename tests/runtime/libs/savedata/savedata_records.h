// The save-data records the game passes, in the console's layouts.
#pragma once

#include "types.h"

namespace savetest {

// Passed by address as an untyped pointer, so the order and width of the fields are the whole
// contract.
struct mount2_request {
    s32 user_id;
    u32 reserved0;
    const char* name;
    u64 blocks;
    u32 mode;
    u32 reserved1[9];
};

struct mount_result {
    char mount_point[16];
    u8 reserved[12];
    u32 status;
    u8 reserved1[32];
};

struct delete_request {
    s32 user_id;
    u32 reserved;
    const char* title;
    const char* name;
};

struct search_condition {
    s32 user_id;
    u32 reserved;
    const char* title;
    const char* pattern;
    u32 key;
    u32 order;
};

struct search_result {
    u32 hits;
    u32 reserved0;
    // Points to rows of 32 bytes: a name of up to 31 characters and its closing zero.
    char (*names)[32];
    u32 capacity;
    u32 set;
    u8* params;
    u8* infos;
};

} // namespace savetest
