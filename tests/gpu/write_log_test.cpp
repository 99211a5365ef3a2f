/*
 * Tests the journal of writes to guest memory: what a record holds, how the search for a marked
 * 64-bit pattern works, whether records from two threads stay whole, and what the dump prints for
 * a register context. The journal is shared by the process, so tests take the record or hit count
 * first and look only at what was added after it. Tests that depend on the KW_WRITE_LOG variable
 * run in a child process, which hands back its exit status and error output for checking.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <ucontext.h>
#include <vector>

#include "kw_write_log.h"
#include "kwgpu.h"
#include "process.h"

namespace {

using KwWriteLog::Source;

// The records journaled since count_before, oldest first.
std::vector<KwWriteLog::Entry> Since(u64 count_before) {
    std::vector<KwWriteLog::Entry> out;
    // Record numbers run on from the start of the journal, so the count taken earlier is also the
    // number of the first new record.
    for (u64 n = count_before; n < KwWriteLog::RecordCount(); ++n) {
        out.push_back(KwWriteLog::RecordAt(n));
    }
    return out;
}

TEST(WriteLog, RecordKeepsAddressSizeFirstBytesSourceAndThread) {
    const u64 before = KwWriteLog::RecordCount();
    const u32 four = 0xA1B2C3D4;
    const u8 twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    KwWriteLog::Record(0x1000, &four, 4, Source::Fence);
    KwWriteLog::Record(0x2004, twelve, 12, Source::Backing);
    const auto records = Since(before);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address, 0x1000u);
    EXPECT_EQ(records[0].size, 4u);
    // A write of 4 bytes must not pull in whatever lies behind it in the caller's memory.
    EXPECT_EQ(records[0].first_bytes, 0xA1B2C3D4u) << "upper half must stay zero";
    EXPECT_EQ(records[0].source, 2u);
    EXPECT_EQ(records[0].tid, static_cast<u32>(gettid()));
    // The first 8 of the 12 bytes, read as a little-endian number: byte 1 ends up lowest, and 9 to
    // 12 are left out.
    EXPECT_EQ(records[1].first_bytes, 0x0807060504030201ull);
    EXPECT_STREQ(KwWriteLog::SourceName(records[1].source), "backing");
    EXPECT_STREQ(KwWriteLog::SourceName(4), "WriteData (decoded)");
    EXPECT_STREQ(KwWriteLog::SourceName(6), "?");
}

// A hit needs all 8 bytes of a word at an address divisible by 8. The pattern written at 0x10004
// straddles the words at 0x10000 and 0x10008 and fills neither, so it doesn't count. In the
// 16-byte write at 0x20004 it begins 4 bytes in, at 0x20008, and does.
TEST(WriteLog, PatternHitsOnlyForAlignedWholeWords) {
    const u64 pattern = KwWriteLog::kPattern;
    u8 sixteen[16] = {};
    std::memcpy(sixteen + 4, &pattern, 8); // the aligned word at address 8 of a write at 4

    struct Case {
        const char* what;
        u64 address;
        const void* data;
        u64 size;
        u64 hits;
        u64 hit_address;
    } cases[] = {
        {"aligned 8-byte write", 0x10000, &pattern, 8, 1, 0x10000},
        {"8-byte write 4 off alignment", 0x10004, &pattern, 8, 0, 0},
        {"16-byte write at 4 mod 8: one whole aligned word", 0x20004, sixteen, 16, 1, 0x20008},
    };
    for (const Case& c : cases) {
        const u64 before = KwWriteLog::HitCount();
        KwWriteLog::Record(c.address, c.data, c.size, Source::WriteData);
        EXPECT_EQ(KwWriteLog::HitCount() - before, c.hits) << c.what;
        if (c.hits) {
            const KwWriteLog::Entry hit = KwWriteLog::HitAt(before);
            // A hit names the matching word, not the start of the write, while its size is still
            // that of the whole write.
            EXPECT_EQ(hit.address, c.hit_address) << c.what;
            EXPECT_EQ(hit.first_bytes, pattern) << c.what;
            EXPECT_EQ(hit.size, c.size) << c.what;
        }
    }
}

TEST(WriteLog, RecordsFromTwoThreadsAreWhole) {
    constexpr u64 kEach = 20000;
    const u64 before = KwWriteLog::RecordCount();
    auto writer = [](u64 base) {
        for (u64 i = 0; i < kEach; ++i) {
            // The value serves as both address and data, so a record put together from two writes
            // gives itself away by a mismatch. The bases are far enough apart that the address
            // also tells which thread wrote it.
            const u64 value = base + i;
            KwWriteLog::Record(value, &value, 8, Source::Backing);
        }
    };
    std::thread a(writer, 0x100000000ull), b(writer, 0x200000000ull);
    a.join();
    b.join();
    const auto records = Since(before);
    ASSERT_EQ(records.size(), 2 * kEach);
    u64 from_a = 0;
    for (const auto& r : records) {
        ASSERT_EQ(r.first_bytes, r.address) << "a record mixes two writes";
        ASSERT_EQ(r.size, 8u);
        from_a += r.address < 0x200000000ull;
    }
    // With 40000 records in all, this leaves exactly 20000 for the other thread.
    EXPECT_EQ(from_a, kEach);
}

ucontext_t ContextWithRax(u64 rax) {
    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(rax);
    // A second nonzero register, so the dump has a line for rbx that a test can check.
    uc.uc_mcontext.gregs[REG_RBX] = 0x11;
    return uc;
}

TEST(WriteLog, DumpIsSilentWithoutTheVariable) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // A value inherited from the caller's environment would otherwise switch the log on.
        unsetenv("KW_WRITE_LOG");
        const u64 value = 5;
        KwWriteLog::Note(0x3000, &value, 8, Source::Fence);
        const ucontext_t uc = ContextWithRax(0x3000);
        kwgpu_dump_guest_writes(&uc);
        return KwWriteLog::Enabled() ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(WriteLog, ModeTwoJournalsIntentsOnly) {
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("KW_WRITE_LOG", "2", 1);
        const u64 before = KwWriteLog::RecordCount();
        const u64 value = 5;
        KwWriteLog::Note(0x3000, &value, 8, Source::Fence);
        KwWriteLog::NoteIntent(0x3008, &value, 8, Source::EopDecoded);
        // The count alone could be right with the wrong call journaled; the address 0x3008 proves
        // that the record came from NoteIntent and not from Note.
        if (KwWriteLog::RecordCount() != before + 1 || KwWriteLog::RecordAt(before).address != 0x3008) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(WriteLog, DumpShowsRegistersWordsAndMatchingRecords) {
    // Static so that the lambda can use it without a capture.
    static u64 block[32];
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("KW_WRITE_LOG", "1", 1);
        for (int i = 0; i < 32; ++i) {
            block[i] = 0x1000 + static_cast<u64>(i);
        }
        // The middle of the block, with 16 words before it and 15 after, so that the words around
        // the pointer are readable.
        const u64 p = reinterpret_cast<u64>(&block[16]);
        const u64 pattern = KwWriteLog::kPattern;
        // Note only journals the write and doesn't perform it. The word at p stays 0x1000 + 16 =
        // 0x1010, which the dump must show.
        KwWriteLog::Note(p, &pattern, 8, Source::Fence);          // in block, value 0x53, near, pattern
        const u32 low = 0x53;
        KwWriteLog::Note(0x7000000000ull, &low, 4, Source::Backing); // value 0x53 only
        const ucontext_t uc = ContextWithRax(p);
        kwgpu_dump_guest_writes(&uc);
        // An unmapped pointer: its words are reported, not read.
        const ucontext_t bad = ContextWithRax(0x800);
        kwgpu_dump_guest_writes(&bad);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = kwtest::lines_of(r.err);
    auto count_prefix = [&](const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : lines) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            n += l.rfind(prefix, 0) == 0;
        }
        return n;
    };
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[1], "Write log: rbx=0x11");
    EXPECT_EQ(count_prefix("Write log: pattern fence "), 2u); // once per dump
    EXPECT_EQ(count_prefix("Write log: ["), 36u);          // 18 words per dump
    // Only the first dump's rax points into the block; with 0x800 nothing falls in its block. The
    // pattern and value matches don't depend on rax and so appear in both dumps.
    EXPECT_EQ(count_prefix("Write log: in block fence "), 1u);
    EXPECT_EQ(count_prefix("Write log: value 0x53 backing 0x7000000000 +4 first 0x53 "), 2u);
    EXPECT_GE(count_prefix("Write log: near fence "), 1u);
    EXPECT_NE(r.err.find("= 0x1010\n"), std::string::npos) << "the faulting word itself";
    // 0x7d0 is 0x30 bytes, six words, below 0x800. The dump must report such words and carry on
    // rather than crash.
    EXPECT_NE(r.err.find("Write log: [0x7d0] unreadable\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" writes logged\n"), std::string::npos);
}

} // namespace
