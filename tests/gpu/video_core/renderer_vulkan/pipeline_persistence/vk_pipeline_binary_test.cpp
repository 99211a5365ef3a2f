// The "GPB1" record format and the pipeline-binary store over a temporary
// directory.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "file_faults.h"
#include "process.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_record.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"

namespace {

namespace fs = std::filesystem;
namespace PBC = Vulkan::PipelineBinaryCache;

// Each byte is one more than the last and wraps at 256, so Bytes(4, 0xFE) gives FE FF 00 01. The
// same arguments give equal bytes again, which lets a test rebuild a key or a binary instead of
// keeping it.
std::vector<u8> Bytes(std::size_t size, u8 first) {
    std::vector<u8> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(first + i);
    }
    return bytes;
}

// The sizes of these two keys, 16 and 20 bytes, enter the record sizes and byte offsets used
// below. Changing either one moves the binary count away from offset 60.
const std::vector<u8> kGlobal = Bytes(16, 0x10);
const std::vector<u8> kPipeline = Bytes(20, 0x40);

// The seed fixes both key and data: seed 1 gives a key of 01 to 08 and data starting at 3, seed 2
// a key from 02 and data starting at 6. Two calls with the same seed and size therefore stand for
// the same binary in two pipelines. The last member, the hash, starts as 0.
PBC::Binary MakeBinary(u8 seed, std::size_t data_size = 100) {
    return PBC::Binary{Bytes(8, seed), Bytes(data_size, static_cast<u8>(seed * 3)), 0};
}

// Replaces the trailer with the XXH3 of the (edited) body.
void Reseal(std::vector<u8>& record) {
    // The hash covers everything but the last 8 bytes, which hold it. The record must have at
    // least 8 bytes, or the subtraction wraps around.
    const u64 hash = PBC::Hash(std::span{record}.first(record.size() - 8));
    std::memcpy(record.data() + record.size() - 8, &hash, 8);
}

// Writes the target in place, without the temporary file and rename of the store, so a test can
// put any bytes under any name. Missing parent directories are made first, since an ofstream does
// not create them.
void WriteFile(const fs::path& path, std::span<const u8> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Of either size, 60 bytes come before the binary count, 4 are the count and 8 the trailer. That
// leaves 188 - 72 = 116 bytes for the inline entry, of which 8 are key and 100 data, and 92 - 72 =
// 20 for the shared entry, of which 8 are key.
TEST(PipelineBinaryRecord, SizesOfBothKinds) {
    const std::vector<PBC::Binary> binaries{MakeBinary(1)};
    const std::vector<u8> inline_record = PBC::Encode(kGlobal, kPipeline, 0, binaries);
    const std::vector<u8> shared_record = PBC::EncodeShared(kGlobal, kPipeline, 0, binaries);
    EXPECT_EQ(inline_record.size(), 188u);
    EXPECT_EQ(shared_record.size(), 92u);
    EXPECT_EQ(std::memcmp(inline_record.data(), "GPB1", 4), 0);

    const auto parsed = PBC::ParseRecord(inline_record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, 1u);
    EXPECT_EQ(parsed->global_key, kGlobal);
    EXPECT_EQ(parsed->pipeline_key, kPipeline);
    EXPECT_EQ(parsed->binaries, binaries);

    const auto shared = PBC::Decode(shared_record, kGlobal, kPipeline, 0);
    ASSERT_TRUE(shared);
    ASSERT_EQ(shared->size(), 1u);
    // A shared record has the hash of the data in place of the data itself, so decoding it alone
    // yields empty data. The bytes have to come from the shared file.
    EXPECT_TRUE((*shared)[0].data.empty());
    EXPECT_EQ((*shared)[0].hash, PBC::Hash(binaries[0].data));
}

// Apart from the trailer cases and the 7-byte one, each edit is followed by Reseal. Without it the
// hash mismatch alone would refuse the record, and the check of the edited field would never be
// reached.
TEST(PipelineBinaryRecord, DamagedRecordsFail) {
    const std::vector<u8> good = PBC::Encode(kGlobal, kPipeline, 0, std::vector{MakeBinary(1)});
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> edit;
    };
    // Offsets are for the 188-byte inline record: bytes 0 to 3 are the magic, the kind starts at
    // 4, the count is at 60, and r.end() - 9 is the last data byte before the trailer. The 7-byte
    // case is not resealed because it has no room for a trailer.
    const Case cases[] = {
        {"wrong trailer", [](std::vector<u8>& r) { r.back() ^= 1; }},
        {"body byte, trailer kept", [](std::vector<u8>& r) { r[40] ^= 1; }},
        {"magic", [](std::vector<u8>& r) { r[3] = '2'; Reseal(r); }},
        {"kind 0", [](std::vector<u8>& r) { r[4] = 0; Reseal(r); }},
        {"kind 3", [](std::vector<u8>& r) { r[4] = 3; Reseal(r); }},
        {"extra byte before trailer", [](std::vector<u8>& r) { r.insert(r.end() - 8, 0); Reseal(r); }},
        {"last entry cut", [](std::vector<u8>& r) { r.erase(r.end() - 9); Reseal(r); }},
        {"zero binaries", [](std::vector<u8>& r) { std::memset(r.data() + 60, 0, 4); Reseal(r); }},
        {"7 bytes", [](std::vector<u8>& r) { r.resize(7); }},
        {"64 MiB + 1", [](std::vector<u8>& r) { r.resize(PBC::MaxRecordSize + 1); Reseal(r); }},
    };
    // The unedited record has to parse first, otherwise the refusals below would say nothing about
    // the edits.
    ASSERT_TRUE(PBC::ParseRecord(good));
    for (const Case& c : cases) {
        std::vector<u8> record = good;
        c.edit(record);
        EXPECT_FALSE(PBC::ParseRecord(record)) << c.name;
    }
}

// A refusal shows as an empty vector. The bounds met here are 1 to 32 binaries, keys shorter than
// 33 bytes and a whole record of at most MaxRecordSize.
TEST(PipelineBinaryRecord, EncodeRefusals) {
    const std::vector<u8> key33 = Bytes(33, 0);
    EXPECT_TRUE(PBC::Encode(kGlobal, kPipeline, 0, std::vector<PBC::Binary>{}).empty());
    // With 4 data bytes per binary the record stays small, so it is the count of 33 that is
    // refused. The next line has the same binaries but 32 of them, and is accepted.
    EXPECT_TRUE(PBC::Encode(kGlobal, kPipeline, 0, std::vector<PBC::Binary>(33, MakeBinary(1, 4))).empty());
    EXPECT_FALSE(PBC::Encode(kGlobal, kPipeline, 0, std::vector<PBC::Binary>(32, MakeBinary(1, 4))).empty());
    EXPECT_TRUE(PBC::Encode(key33, kPipeline, 0, std::vector{MakeBinary(1)}).empty());
    EXPECT_TRUE(PBC::Encode(kGlobal, key33, 0, std::vector{MakeBinary(1)}).empty());
    EXPECT_TRUE(PBC::Encode(kGlobal, kPipeline, 0, std::vector{PBC::Binary{key33, Bytes(4, 0), 0}}).empty());
    // Empty data is refused in an inline record but accepted by EncodeShared below, where the
    // entry stores a hash and not the bytes.
    EXPECT_TRUE(PBC::Encode(kGlobal, kPipeline, 0, std::vector{PBC::Binary{Bytes(8, 0), {}, 0}}).empty());
    // Data of 64 MiB cannot fit beside the record's own fields.
    EXPECT_TRUE(PBC::Encode(kGlobal, kPipeline, 0, std::vector{MakeBinary(1, PBC::MaxRecordSize)}).empty());
    EXPECT_FALSE(PBC::EncodeShared(kGlobal, kPipeline, 0, std::vector{PBC::Binary{Bytes(8, 0), {}, 0}}).empty());
}

// Decoding needs the global key, the pipeline key and the value all equal to those encoded, so a
// record found under the wrong name or left by another driver state is not used.
TEST(PipelineBinaryRecord, DecodeMatchesKeysAndValue) {
    const std::vector<u8> record = PBC::Encode(kGlobal, kPipeline, 0, std::vector{MakeBinary(1)});
    EXPECT_TRUE(PBC::Decode(record, kGlobal, kPipeline, 0));
    EXPECT_FALSE(PBC::Decode(record, kGlobal, kPipeline, 1));
    EXPECT_FALSE(PBC::Decode(record, Bytes(16, 0x11), kPipeline, 0));
    // These 19 bytes are a prefix of the 20-byte pipeline key, so a comparison over the shorter
    // length would wrongly match. The lengths must agree too.
    EXPECT_FALSE(PBC::Decode(record, kGlobal, Bytes(19, 0x40), 0));
    EXPECT_FALSE(PBC::Decode(record, {}, kPipeline, 0));

    vk::PipelineBinaryKeyKHR key{};
    key.keySize = 3;
    key.key[0] = 7;
    EXPECT_EQ(PBC::KeyBytes(key), (std::vector<u8>{7, 0, 0}));
    // The key array of the Vulkan structure holds 32 bytes, so a size of 33 would read past its
    // end. KeyBytes returns no bytes for it.
    key.keySize = 33;
    EXPECT_TRUE(PBC::KeyBytes(key).empty());
}

class PipelineBinaryStore : public ::testing::Test {
protected:
    // The switch word is a global shared by the whole test process. It is cleared on both sides of
    // a test so that a bit set in one test cannot change how another one stores its binaries.
    void SetUp() override { runtime_disabled_optimizations = 0; }
    void TearDown() override { runtime_disabled_optimizations = 0; }

    fs::path Dir() const { return fs::path{temp.path()} / "pipeline-binaries"; }
    std::size_t SharedFiles() const {
        std::error_code ec;
        std::size_t count = 0;
        // When nothing was shared yet the directory does not exist. The constructor then sets the
        // error code instead of throwing, and the count stays 0.
        for (fs::directory_iterator it{Dir() / "shared", ec}; !ec && it != fs::directory_iterator{}; ++it) {
            ++count;
        }
        return count;
    }
    std::optional<PBC::ParsedRecord> Parsed(const fs::path& path) const {
        const auto bytes = PBC::ReadFile(path);
        // An unreadable file and a damaged record both end as an empty optional.
        return bytes ? PBC::ParseRecord(*bytes) : std::nullopt;
    }

    kwtest::TempDir temp;
};

// The second store of the same binaries finds their shared files and writes neither again: the
// written count stays at 2 while the reused count goes from 0 to 2.
TEST_F(PipelineBinaryStore, StoringTwiceReusesSharedFiles) {
    const fs::path path = Dir() / "aa.bin";
    const std::vector binaries{MakeBinary(1), MakeBinary(2, 50)};
    // These counters belong to the process and keep what earlier tests added, so the checks
    // compare differences from here and not totals.
    const u64 written = PBC::shared_written.load();
    const u64 reused = PBC::shared_reused.load();
    ASSERT_TRUE(PBC::Store(path, kGlobal, kPipeline, 0, binaries));
    EXPECT_EQ(PBC::shared_written.load() - written, 2u);
    EXPECT_EQ(PBC::shared_reused.load() - reused, 0u);
    ASSERT_TRUE(PBC::Store(path, kGlobal, kPipeline, 0, binaries));
    EXPECT_EQ(PBC::shared_written.load() - written, 2u);
    EXPECT_EQ(PBC::shared_reused.load() - reused, 2u);
    EXPECT_EQ(Parsed(path)->kind, 2u);
    EXPECT_EQ(SharedFiles(), 2u);

    // The record on disk is of kind 2 and has hashes only. The data compared below was therefore
    // read back from the shared files and put in the order of the record's entries.
    const auto loaded = PBC::Load(path, kGlobal, kPipeline, 0);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].data, binaries[0].data);
    EXPECT_EQ((*loaded)[1].data, binaries[1].data);
}

// The two records differ in their pipeline key, which is no part of a shared file's path. Equal
// global key, binary key and data hash lead both to one file, so the second store counts as a
// reuse.
TEST_F(PipelineBinaryStore, TwoPipelinesShareOneBinary) {
    const u64 written = PBC::shared_written.load();
    const u64 reused = PBC::shared_reused.load();
    ASSERT_TRUE(PBC::Store(Dir() / "aa.bin", kGlobal, kPipeline, 0, std::vector{MakeBinary(1)}));
    ASSERT_TRUE(PBC::Store(Dir() / "bb.bin", kGlobal, Bytes(20, 0x80), 0, std::vector{MakeBinary(1)}));
    EXPECT_EQ(SharedFiles(), 1u);
    EXPECT_EQ(PBC::shared_written.load() - written, 1u);
    EXPECT_EQ(PBC::shared_reused.load() - reused, 1u);
    EXPECT_TRUE(PBC::Load(Dir() / "bb.bin", kGlobal, Bytes(20, 0x80), 0));
}

// With the bit set the data stays in the pipeline's own record, kind 1, and nothing appears under
// the shared directory.
TEST_F(PipelineBinaryStore, Bit61StoresInline) {
    runtime_disabled_optimizations = Vulkan::SharedBinariesOffBit;
    const fs::path path = Dir() / "aa.bin";
    ASSERT_TRUE(PBC::Store(path, kGlobal, kPipeline, 0, std::vector{MakeBinary(1)}));
    EXPECT_EQ(Parsed(path)->kind, 1u);
    EXPECT_EQ(SharedFiles(), 0u);
    std::unique_ptr<Vulkan::BinaryConversion> holder;
    Vulkan::StartBinaryConversion(holder, 16, Dir());
    EXPECT_EQ(holder, nullptr);
    // The bit is still set here, so the holder stays empty whether the second argument is 16 or 0.
    Vulkan::StartBinaryConversion(holder, 0, Dir());
    EXPECT_EQ(holder, nullptr);
}

TEST_F(PipelineBinaryStore, MissingOrEditedSharedFileFailsTheLoad) {
    const fs::path path = Dir() / "aa.bin";
    const PBC::Binary binary = MakeBinary(1);
    ASSERT_TRUE(PBC::Store(path, kGlobal, kPipeline, 0, std::vector{binary}));
    const fs::path shared = PBC::SharedPath(Dir(), kGlobal, binary.key, PBC::Hash(binary.data));
    ASSERT_TRUE(fs::exists(shared));
    ASSERT_TRUE(PBC::Load(path, kGlobal, kPipeline, 0));

    // Another pipeline's binary of the same key, validly written over it.
    PBC::Binary other = binary;
    // The first data byte goes from 03 to FC while the key stays the same. The file written next
    // has the right name, keys and trailer, so the load can notice the change only by comparing
    // the data with the hash in the pipeline's record.
    other.data[0] ^= 0xFF;
    WriteFile(shared, PBC::Encode(kGlobal, binary.key, 0, std::vector{other}));
    EXPECT_FALSE(PBC::Load(path, kGlobal, kPipeline, 0));
    fs::remove(shared);
    EXPECT_FALSE(PBC::Load(path, kGlobal, kPipeline, 0));
}

TEST_F(PipelineBinaryStore, SaveBoundsAndDirectories) {
    const fs::path path = Dir() / "deep" / "x.bin";
    EXPECT_FALSE(PBC::Save(path, std::vector<u8>{}));
    EXPECT_FALSE(PBC::Save(path, std::vector<u8>(PBC::MaxRecordSize + 1)));
    // Both refusals come before any directory is made, so a rejected save leaves no trace on disk.
    EXPECT_FALSE(fs::exists(Dir()));
    ASSERT_TRUE(PBC::Save(path, std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(*PBC::ReadFile(path), (std::vector<u8>{1, 2, 3}));
    // A shorter save replaces the whole file: the result is 4 alone, not 4, 2, 3.
    ASSERT_TRUE(PBC::Save(path, std::vector<u8>{4}));
    EXPECT_EQ(*PBC::ReadFile(path), (std::vector<u8>{4}));
    // Only the target is left: no temporary file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{path.parent_path()}) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(PBC::ReadFile(Dir() / "missing.bin"));
    // A file whose name is taken by a directory cannot be renamed onto.
    fs::create_directories(Dir() / "taken.bin" / "inner");
    EXPECT_FALSE(PBC::Save(Dir() / "taken.bin", std::vector<u8>{1}));
}

// The injected fault of the write table below.
Common::FS::FileStep g_fault_step = Common::FS::FileStep::Open;
// The errno value the hook reports for the chosen step. With 0 the hook still records the steps
// but lets them all pass.
int g_fault_error = 0;
std::vector<Common::FS::FileStep> g_steps;

int InjectBinaryFault(Common::FS::FileStep step, const fs::path& path) {
    // The faults also see the reads of the checks below: only the write's
    // own steps (its temporary file and the directory sync) are faulted.
    if (path.extension() != ".tmp" && step != Common::FS::FileStep::SyncDirectory) {
        return 0;
    }
    // A repeat of the last step is not added again, so the recorded list does not depend on how
    // many writes the bytes were split into.
    if (g_steps.empty() || g_steps.back() != step) {
        g_steps.push_back(step);
    }
    return step == g_fault_step ? g_fault_error : 0;
}

// A record write that fails at any step before its rename leaves the good
// record and no temporary file; the order of a whole write is commit,
// close, rename, then the directory's sync.
TEST_F(PipelineBinaryStore, AFailedWriteStepKeepsThePreviousRecord) {
    using Common::FS::FileStep;
    const fs::path path = Dir() / "r.bin";
    const std::vector<u8> good{1, 2, 3};
    // Saved before the hook is installed, so this write cannot be faulted and gives the loop a
    // good record to protect.
    ASSERT_TRUE(PBC::Save(path, good));
    kwtest::SetFileFault(InjectBinaryFault);
    // The directory sync is left out of the loop because it comes after the rename, when the new
    // record has already taken the place of the old one.
    for (const FileStep step : {FileStep::Open, FileStep::Write, FileStep::Commit, FileStep::Close, FileStep::Rename}) {
        g_fault_step = step;
        g_fault_error = ENOSPC;
        EXPECT_FALSE(PBC::Save(path, std::vector<u8>(500, 9))) << Common::FS::FileStepName(step);
        EXPECT_EQ(*PBC::ReadFile(path), good) << Common::FS::FileStepName(step);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator{Dir()}) {
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << Common::FS::FileStepName(step);
    }
    g_fault_error = 0;
    // The failed rounds above recorded steps as well. They are dropped so that the list holds one
    // complete write.
    g_steps.clear();
    EXPECT_TRUE(PBC::Save(path, std::vector<u8>{4}));
    // The hook is global to the process, so it is removed before the test ends, and the EXPECT
    // checks above cannot return early past this line.
    kwtest::SetFileFault(nullptr);
    EXPECT_EQ(g_steps, (std::vector<FileStep>{FileStep::Open, FileStep::Write, FileStep::Commit, FileStep::Close,
                                              FileStep::Rename, FileStep::SyncDirectory}));
    EXPECT_EQ(*PBC::ReadFile(path), std::vector<u8>{4});
}

TEST_F(PipelineBinaryStore, ConversionMovesInlineFiles) {
    // With the bit set the two files are stored inline, as the conversion expects to find them. It
    // is cleared again before the conversion starts, because no conversion starts while it is set.
    runtime_disabled_optimizations = Vulkan::SharedBinariesOffBit;
    ASSERT_TRUE(PBC::Store(Dir() / "aa.bin", kGlobal, kPipeline, 0, std::vector{MakeBinary(1), MakeBinary(2)}));
    ASSERT_TRUE(PBC::Store(Dir() / "bb.bin", kGlobal, Bytes(20, 0x80), 0, std::vector{MakeBinary(1)}));
    runtime_disabled_optimizations = 0;
    const std::vector<u8> inline_copy = *PBC::ReadFile(Dir() / "aa.bin");
    // A valid inline record under a temporary name. The conversion must pass it by, so the printed
    // count is 2 and not 3, and its bytes are compared again at the end.
    WriteFile(Dir() / "aa.bin.123.4.tmp", inline_copy);

    testing::internal::CaptureStdout();
    std::unique_ptr<Vulkan::BinaryConversion> holder;
    Vulkan::StartBinaryConversion(holder, 16, Dir());
    ASSERT_NE(holder, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The files are parsed while the conversion replaces them, and the result is used unchecked.
    // This relies on a reader finding either the old or the new record whole. The deadline keeps a
    // stuck conversion from hanging the test.
    while ((Parsed(Dir() / "aa.bin")->kind != 2 || Parsed(Dir() / "bb.bin")->kind != 2) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Both files were converted, so the count is printed even if the stop
    // ends the walk at a later entry.
    Vulkan::StopBinaryConversion(holder);
    EXPECT_EQ(holder, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    // Small records free nothing: the shared copies cost more than they save.
    EXPECT_EQ(out.rfind("Pipeline binaries: 2 files moved to shared storage, ", 0), 0u) << out;
    EXPECT_NE(out.find(" MB freed in "), std::string::npos) << out;
    EXPECT_EQ(Parsed(Dir() / "aa.bin")->kind, 2u);
    EXPECT_EQ(Parsed(Dir() / "bb.bin")->kind, 2u);
    EXPECT_EQ(*PBC::ReadFile(Dir() / "aa.bin.123.4.tmp"), inline_copy);
    // The files hold three binaries in total, seeds 1 and 2 in the first and seed 1 in the second,
    // but only two distinct ones.
    EXPECT_EQ(SharedFiles(), 2u);
    EXPECT_TRUE(PBC::Load(Dir() / "aa.bin", kGlobal, kPipeline, 0));

    // A second conversion finds nothing to do and prints nothing.
    testing::internal::CaptureStdout();
    Vulkan::StartBinaryConversion(holder, 16, Dir());
    holder.reset();
    // The callback tells the conversion whether to stop. Here it never does, so the 0 comes from
    // both files being of kind 2 already.
    EXPECT_EQ(PBC::ConvertToShared(Dir(), [] { return false; }).converted, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PipelineBinaryStore, ConversionCountsFreedBytes) {
    runtime_disabled_optimizations = Vulkan::SharedBinariesOffBit;
    ASSERT_TRUE(PBC::Store(Dir() / "aa.bin", kGlobal, kPipeline, 0, std::vector{MakeBinary(1, 4000)}));
    ASSERT_TRUE(PBC::Store(Dir() / "bb.bin", kGlobal, Bytes(20, 0x80), 0, std::vector{MakeBinary(1, 4000)}));
    runtime_disabled_optimizations = 0;
    const PBC::Conversion done = PBC::ConvertToShared(Dir(), [] { return false; });
    // Each inline record is 88 + 4000 = 4088 bytes, 8176 for both. Two shared records take 2 * 92
    // = 184 and one copy of the data 4000, which leaves 3992 less the shared file's own fields.
    EXPECT_EQ(done.converted, 2u);
    // Two 4-KB inline copies became one shared file and two small records.
    EXPECT_GT(done.freed_bytes, 3500);
    EXPECT_EQ(PBC::ConvertToShared(Dir(), [] { return true; }).converted, 0u);
}

// Only the fixed words are compared, since the numbers between them depend on which tests ran
// earlier in the process.
TEST(PipelineBinaryReport, Lines) {
    testing::internal::CaptureStdout();
    Vulkan::ReportPipelineBinaryCache();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Pipeline binary cache: ", 0), 0u) << out;
    EXPECT_NE(out.find(" cache errors (restore "), std::string::npos);
    EXPECT_NE(out.find("\nPipeline binaries: "), std::string::npos);
    EXPECT_NE(out.find(" shared binaries written, "), std::string::npos);
}

} // namespace
