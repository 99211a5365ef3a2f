/*
 * Journals writes into guest memory in a fixed ring and prints the relevant ones when a fault is
 * dumped. Note and NoteIntent filter by mode and pass on to Record, which claims a slot through an
 * atomic counter, so writers on different threads take no lock. Record also copies short writes
 * that contain the watched word into a second, smaller ring, where they can outlast their slot in
 * the main one. The dump walks both rings by their running totals and picks writes close to the
 * register values.
 */
#include "kw_write_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <x86intrin.h>

#include "kw_settings_environment.h"
#include "kwgpu.h"

namespace KwWriteLog {

namespace {

Entry ring[kRingRecords];
Entry hits[kHitRecords];
// Both counters hold totals ever journaled and do not wrap with the rings; the slot is the total
// masked by the ring size, which must therefore stay a power of two.
u64 record_count = 0;
u64 hit_count = 0;

template <typename T>
void StoreWord(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}
template <typename T>
T LoadWord(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Each field is stored atomically but the entry as a whole is not, so a reader can see fields of
// two different records.
void StoreEntry(Entry& slot, const Entry& e) {
    StoreWord(slot.address, e.address);
    StoreWord(slot.size, e.size);
    StoreWord(slot.first_bytes, e.first_bytes);
    StoreWord(slot.tsc, e.tsc);
    StoreWord(slot.source, e.source);
    StoreWord(slot.tid, e.tid);
}

Entry LoadEntry(const Entry& slot) {
    return {LoadWord(slot.address), LoadWord(slot.size), LoadWord(slot.first_bytes),
            LoadWord(slot.tsc),     LoadWord(slot.source), LoadWord(slot.tid)};
}

u32 ThreadId() {
    // Cached per thread, so the system call is made once and not at every journaled write.
    thread_local const u32 tid = static_cast<u32>(gettid());
    return tid;
}

int ReadMode() {
    return KwSettings::EnvInteger(KwSettings::Env::WriteLog);
}

} // namespace

int Mode() {
    // The setting is read at the first call and then fixed for the life of the process.
    static const int mode = ReadMode();
    return mode;
}

bool Enabled() { return Mode() == 1; }

void Note(u64 address, const void* data, u64 size, Source source) {
    if (Enabled()) {
        Record(address, data, size, source);
    }
}

void NoteIntent(u64 address, const void* data, u64 size, Source source) {
    if (Mode() == 2) {
        Record(address, data, size, source);
    }
}

void Record(u64 address, const void* data, u64 size, Source source) {
    const u32 tid = ThreadId();
    const u64 tsc = __rdtsc();
    // Starting from zero pads short writes: a 4-byte write leaves the upper half 0, and a null
    // data pointer leaves the whole word 0.
    u64 first = 0;
    if (data) {
        std::memcpy(&first, data, size < 8 ? size : 8);
    }
    // The slot is claimed before it is filled, so the total can already include a record still
    // being written. Record 1048576 reuses slot 0.
    const u64 n = __atomic_fetch_add(&record_count, 1, __ATOMIC_RELAXED);
    StoreEntry(ring[n & (kRingRecords - 1)], {address, size, first, tsc, static_cast<u32>(source), tid});

    // Only writes of up to 64 bytes are searched, which bounds the extra work per write.
    if (!data || size > 64) {
        return;
    }
    // Bytes up to the next 8-byte boundary of the guest address, as only aligned words are
    // compared. Address 0x1004 with size 16 gives lead 4: the word at offset 4 is tested, and
    // offset 12 would run past the end.
    const u64 lead = (0 - address) & 7;
    if (size < lead + 8) {
        return;
    }
    for (u64 offset = lead; offset + 8 <= size; offset += 8) {
        u64 word;
        std::memcpy(&word, static_cast<const u8*>(data) + offset, 8);
        if (word == kPattern) {
            const u64 h = __atomic_fetch_add(&hit_count, 1, __ATOMIC_RELAXED);
            // The address is that of the matching word, while the size stays that of the whole
            // write.
            StoreEntry(hits[h & (kHitRecords - 1)], {address + offset, size, kPattern, tsc, static_cast<u32>(source), tid});
        }
    }
}

const char* SourceName(u32 source) {
    static const char* const names[] = {"backing",  "WriteData", "fence", "EOP (decoded)", "WriteData (decoded)",
                                        "EOS (decoded)"};
    return source < 6 ? names[source] : "?";
}

u64 RecordCount() { return LoadWord(record_count); }
u64 HitCount() { return LoadWord(hit_count); }
// Valid for the last kRingRecords totals only; an older n yields the newer record that took its
// slot.
Entry RecordAt(u64 n) { return LoadEntry(ring[n & (kRingRecords - 1)]); }
Entry HitAt(u64 n) { return LoadEntry(hits[n & (kHitRecords - 1)]); }

} // namespace KwWriteLog

namespace {

using KwWriteLog::Entry;

// The time figure converts at a fixed 3 GHz, not the measured rate.
double SecondsBefore(u64 now, u64 tsc) { return static_cast<double>(now - tsc) / 3e9; }

void PrintEntry(const char* kind, const Entry& e, u64 now) {
    std::fprintf(stderr, "Write log: %s %s %#llx +%llu first %#llx tid %u, %.3f s before the fault\n", kind,
                 KwWriteLog::SourceName(e.source), static_cast<unsigned long long>(e.address),
                 static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.first_bytes), e.tid,
                 SecondsBefore(now, e.tsc));
}

// Reads through the kernel, so an unmapped address gives false instead of a
// second fault inside the fault handler.
bool ReadWord(u64 address, u64* out) {
    iovec local{out, 8};
    iovec remote{reinterpret_cast<void*>(address), 8};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 8;
}

} // namespace

extern "C" void kwgpu_dump_guest_writes(const ucontext_t* context) {
    if (KwWriteLog::Mode() == 0 || !context) {
        return;
    }
    // Rax must stay first: the memory window below is built around regs[0].
    static const struct {
        const char* name;
        int reg;
    } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                 {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r14", REG_R14}, {"r15", REG_R15}};
    u64 regs[8];
    for (int i = 0; i < 8; ++i) {
        regs[i] = static_cast<u64>(context->uc_mcontext.gregs[kRegs[i].reg]);
        std::fprintf(stderr, "Write log: %s=%#llx\n", kRegs[i].name, static_cast<unsigned long long>(regs[i]));
    }
    const u64 now = __rdtsc();

    const u64 hit_total = KwWriteLog::HitCount();
    // Prints the surviving hits oldest first: of 300 hits, numbers 44 to 299.
    const u64 hit_shown = hit_total < KwWriteLog::kHitRecords ? hit_total : KwWriteLog::kHitRecords;
    for (u64 n = hit_total - hit_shown; n < hit_total; ++n) {
        PrintEntry("pattern", KwWriteLog::HitAt(n), now);
    }

    const u64 p = regs[0];
    const u64 lo = p - 48, hi = p + 96;
    // Covers 18 words, from 48 bytes below rax to 96 above. The lo < hi test skips the window when
    // it wraps around zero: rax 0x10 makes lo huge and hi 0x70.
    for (u64 a = lo; lo < hi && a < hi; a += 8) {
        u64 value;
        if (ReadWord(a, &value)) {
            std::fprintf(stderr, "Write log: [%#llx] = %#llx\n", static_cast<unsigned long long>(a),
                         static_cast<unsigned long long>(value));
        } else {
            std::fprintf(stderr, "Write log: [%#llx] unreadable\n", static_cast<unsigned long long>(a));
        }
    }

    const u64 total = KwWriteLog::RecordCount();
    const u64 kept = total < KwWriteLog::kRingRecords ? total : KwWriteLog::kRingRecords;
    // Walks from the newest record back and stops after limit matches, so the latest writes win
    // when there are too many.
    auto scan = [&](const char* kind, unsigned limit, auto&& matches) {
        unsigned printed = 0;
        for (u64 i = 0; i < kept && printed < limit; ++i) {
            const Entry e = KwWriteLog::RecordAt(total - 1 - i);
            if (matches(e)) {
                PrintEntry(kind, e, now);
                ++printed;
            }
        }
    };
    scan("in block", 200, [&](const Entry& e) { return e.address < hi && lo < e.address + e.size; });
    scan("value 0x53", 40, [](const Entry& e) {
        return static_cast<u32>(e.first_bytes) == 0x53 || static_cast<u32>(e.first_bytes >> 32) == 0x53;
    });
    scan("near", 64, [&](const Entry& e) {
        for (u64 v : regs) {
            // Matches a write within a page of any dumped register: 8 bytes at 0x4000 match the
            // value 0x5000, since 0x5000 is below 0x5008.
            if (e.address < v + 4096 && v < e.address + e.size + 4096) {
                return true;
            }
        }
        return false;
    });
    std::fprintf(stderr, "Write log: %llu writes logged\n", static_cast<unsigned long long>(total));
}
