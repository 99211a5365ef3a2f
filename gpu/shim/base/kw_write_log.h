// A journal of the GPU side's writes into guest memory, kept in a ring and
// printed only when the game faults (KW_WRITE_LOG: 1 real writes, 2 decoded
// intents; 0 or unset: nothing is journaled and the dump is silent).
#pragma once

#include "common/types.h"

namespace KwWriteLog {

enum class Source : u32 {
    Backing = 0,
    WriteData = 1,
    Fence = 2,
    EopDecoded = 3,
    WriteDataDecoded = 4,
    EosDecoded = 5,
};

inline constexpr u64 kRingRecords = u64{1} << 20;
inline constexpr u64 kHitRecords = 256;
// The watched 8-byte word: 0x53 in the upper half, 0 in the lower.
inline constexpr u64 kPattern = 0x5300000000ull;

struct Entry {
    u64 address;
    u64 size;
    u64 first_bytes; // the first min(size, 8) bytes, zero-padded, little-endian
    u64 tsc;
    u32 source;
    u32 tid;
};

int Mode();
bool Enabled();
void Note(u64 address, const void* data, u64 size, Source source);
void NoteIntent(u64 address, const void* data, u64 size, Source source);
void Record(u64 address, const void* data, u64 size, Source source);
const char* SourceName(u32 source);

// Reads of the rings, for the dump and for tests. Fields are read as
// relaxed words: a record being written may come out half-updated.
u64 RecordCount();
u64 HitCount();
Entry RecordAt(u64 n); // record n of all ever journaled (slot n & 0xFFFFF)
Entry HitAt(u64 n);

} // namespace KwWriteLog
