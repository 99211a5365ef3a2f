// The shader records: key and name formats, the record layout at the points
// other writers and readers depend on, the reader's refusals, and damaged
// records that must be skipped without stopping the process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/serdes.h"
#include "common/singleton.h"
#include "process.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;
using namespace Vulkan;
using namespace Vulkan::ShaderRecord;

TEST(ShaderRecordNames, KeysAndNames) {
    EXPECT_EQ(ShaderMetaKey(1, 0), 0x000000009e3789b8ull);
    EXPECT_EQ(ShaderMetaKey(0x0123456789abcdefull, 2), 0x354be9965a1aeb76ull);
    EXPECT_EQ(ShaderMetaName(ShaderMetaKey(0x0123456789abcdefull, 2)), "0x354be9965a1aeb76");
    EXPECT_EQ(ShaderMetaName(ShaderMetaKey(1, 0)), "0x000000009e3789b8");
    EXPECT_EQ(ShaderSpirvName(0x0123456789abcdefull, 2), "0x0123456789abcdef_2");
    EXPECT_EQ(ShaderSpirvName(1, 0), "0x0000000000000001_0");
    EXPECT_EQ(ShaderCacheVariant(), 7u);
}

FetchShaderData Fetch(u32 attributes) {
    FetchShaderData fetch;
    fetch.code_size = 0x40;
    fetch.vertex_offset_sgpr = 4;
    for (u32 i = 0; i < attributes; ++i) {
        VertexAttribute attribute;
        attribute.bytes.fill(u8(i + 1));
        fetch.attributes.push_back(attribute);
    }
    return fetch;
}

// 0xC3 is a return: the reloaded walker can be called.
const std::vector<u8> kWalkerCode{0x90, 0x90, 0xC3};

struct Sample {
    Shader::Info info;
    StageSpecialization spec;

    explicit Sample(Shader::HwStage stage) {
        info.stage = stage;
        info.pgm_hash = 0x0123456789abcdefull;
        info.ud_mask = 0x5;
        info.buffers.push_back(Shader::BufferResource{});
        info.flattened_ud_buf.assign(18, 0xABCD);
        info.srt_info.flattened_bufsize_dw = 18;
        info.srt_info.walker_func = reinterpret_cast<Shader::PersistentSrtInfo::Walker>(
            const_cast<u8*>(kWalkerCode.data()));
        info.srt_info.walker_func_size = kWalkerCode.size();
        spec.start = {3, 2, 1};
        spec.runtime_info.bytes[0] = 0x11;
        spec.resource_mask.set(0).set(127).set(64);
        spec.fetch_shader_data = Fetch(3);
        spec.vs_attribs.resize(2);
        spec.buffers.resize(1);
        spec.images.resize(3);
        spec.images[1].bytes[23] = 9;
        spec.samplers.resize(4);
    }
    static constexpr SpirvDigest kWords{5, 0x5151};
    std::vector<u8> Record() const {
        return BuildShaderMeta(info, spec, ShaderMetaKey(info.pgm_hash, 2), 2, kWords);
    }
};

// A record changed in its body and sealed again, as a writer of such bytes
// would have sealed it.
std::vector<u8> Resealed(std::vector<u8> record, const std::function<void(std::vector<u8>&)>& change) {
    record.resize(record.size() - RecordTrailerSize);
    change(record);
    SealRecord(record);
    return record;
}

struct Loaded {
    Shader::Info info;
    std::optional<FetchShaderData> fetch;
    StageSpecialization spec;
    u64 permutation = 0;
    SpirvDigest words;
    Archive archive;
    bool ok = false;

    explicit Loaded(std::vector<u8> bytes, u64 meta_key = ShaderMetaKey(0x0123456789abcdefull, 2))
        : archive(std::move(bytes)) {
        ok = LoadShaderMeta(archive, meta_key, info, fetch, spec, permutation, words);
    }
};

TEST(ShaderRecords, RoundTripGivesTheSameSpecialisationAndInfo) {
    const Sample sample(Shader::HwStage::Fragment);
    const std::vector<u8> record = sample.Record();
    const Loaded loaded(record);
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.archive.cursor, record.size() - RecordTrailerSize);
    EXPECT_EQ(loaded.permutation, 2u);
    EXPECT_EQ(loaded.words, Sample::kWords);
    EXPECT_EQ(loaded.spec, sample.spec);
    EXPECT_EQ(loaded.fetch, sample.spec.fetch_shader_data);
    EXPECT_EQ(std::memcmp(static_cast<const Shader::InfoPersistent*>(&loaded.info),
                          static_cast<const Shader::InfoPersistent*>(&sample.info), sizeof(Shader::InfoPersistent)),
              0);
    EXPECT_EQ(loaded.info.flattened_ud_buf, sample.info.flattened_ud_buf);
    // The code now lives in this process's walker buffer.
    ASSERT_NE(loaded.info.srt_info.walker_func, nullptr);
    EXPECT_NE(reinterpret_cast<const void*>(loaded.info.srt_info.walker_func), kWalkerCode.data());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(loaded.info.srt_info.walker_func), kWalkerCode.data(),
                          kWalkerCode.size()),
              0);
    u32 user_data[16]{};
    u32 flat[18]{};
    loaded.info.srt_info.walker_func(user_data, flat);

    // Without a walker: a 24-byte walker record and nothing registered.
    Sample plain(Shader::HwStage::Compute);
    plain.info.srt_info = {};
    plain.info.flattened_ud_buf.clear();
    const std::vector<u8> plain_record = plain.Record();
    const Loaded plain_loaded(plain_record);
    ASSERT_TRUE(plain_loaded.ok);
    EXPECT_EQ(plain_loaded.info.srt_info.walker_func, nullptr);
    EXPECT_EQ(plain_record.size(), record.size() - 18 * 4 - kWalkerCode.size());
}

// Stored walker code that the generator never emits (here a call) is not
// installed: the record is refused and the shader compiled again.
TEST(ShaderRecords, ForeignWalkerCodeIsRefused) {
    const std::vector<u8> foreign{0xFF, 0xD7, 0xC3};
    Sample sample(Shader::HwStage::Compute);
    sample.info.srt_info.walker_func =
        reinterpret_cast<Shader::PersistentSrtInfo::Walker>(const_cast<u8*>(foreign.data()));
    sample.info.srt_info.walker_func_size = foreign.size();
    const Loaded loaded(sample.Record());
    EXPECT_FALSE(loaded.ok);
}

TEST(ShaderRecords, FetchBlockAndMarker) {
    Archive archive;
    Fetch(3).Serialize(archive);
    EXPECT_EQ(archive.bytes.size(), 41u);

    StageSpecialization with;
    with.fetch_shader_data = Fetch(0);
    StageSpecialization without;
    Archive a, b;
    with.Serialize(a);
    without.Serialize(b);
    // Marker 40 and a 14-byte block against marker 0.
    EXPECT_EQ(a.bytes.size(), b.bytes.size() + 14);
    u64 marker = 0;
    std::memcpy(&marker, a.bytes.data() + 12 + 280 + 8 + 128, 8);
    EXPECT_EQ(marker, 40u);
}

// A specialisation record with the given mask text and no lists.
std::vector<u8> SpecWithMask(const std::string& text) {
    Archive archive;
    Writer writer{archive};
    writer.Write(Bindings{});
    writer.Write(RuntimeInfoImage{});
    writer.Write(u64{text.size()});
    writer.Write(text.data(), text.size());
    for (int i = 0; i < 6; ++i) {
        writer.Write(u64{0});
    }
    return std::move(archive.bytes);
}

TEST(ShaderRecords, MaskText) {
    struct Row {
        std::string text;
        bool ok;
        std::bitset<128> mask;
    };
    const Row rows[] = {
        {std::string(127, '0') + "1", true, std::bitset<128>(1)},
        {"101", true, std::bitset<128>(0b101)},
        {"1" + std::string(129, '0'), true, std::bitset<128>().set(127)},
        {"", true, {}},
        {"1x1", false, {}},
        {"10 ", false, {}},
    };
    for (const Row& row : rows) {
        Archive archive{SpecWithMask(row.text)};
        StageSpecialization spec;
        EXPECT_EQ(spec.Deserialize(archive), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(spec.resource_mask, row.mask) << row.text;
        }
    }
}

TEST(ShaderRecords, OtherBuildsAreRefusedEarly) {
    const std::vector<u8> record = Sample(Shader::HwStage::Fragment).Record();
    // The variant of a process with KW_AMD_PATHS_OFF=shaderext.
    const std::vector<u8> other_variant = Resealed(record, [](std::vector<u8>& bytes) {
        const u32 variant = 39;
        std::memcpy(bytes.data() + 4, &variant, 4);
    });
    testing::internal::CaptureStderr();
    const Loaded refused_variant(other_variant);
    EXPECT_FALSE(refused_variant.ok);
    EXPECT_EQ(refused_variant.archive.cursor, 8u);

    // An older version is counted, not parsed: its layout is another one.
    std::vector<u8> old_version = record;
    old_version[0] = static_cast<u8>(Vulkan::ShaderMetaVersion - 1);
    const Loaded refused_version(old_version);
    EXPECT_FALSE(refused_version.ok);
    EXPECT_EQ(refused_version.archive.cursor, 4u);
    std::vector<u8> newer = record;
    newer[0] = static_cast<u8>(Vulkan::ShaderMetaVersion + 1);
    EXPECT_FALSE(Loaded(newer).ok);
    ReportOlderRecords();
    ReportOlderRecords();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Shader cache: 1 records of an older version skipped; they are built again"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("records of an older version", log.find("built again") + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
}

// Any changed byte breaks the trailer; a resealed record under another name
// or of another shader breaks the key check.
TEST(ShaderRecords, TrailerAndKeyBindTheRecord) {
    const Sample sample(Shader::HwStage::Fragment);
    const std::vector<u8> record = sample.Record();
    Archive spec_only;
    sample.spec.Serialize(spec_only);
    const std::size_t head = 24 + spec_only.bytes.size();
    testing::internal::CaptureStderr();
    // A runtime-info byte, a byte of the Info head and one of the words'
    // digest.
    for (const std::size_t offset : {std::size_t{24 + 12 + 5}, head + 3, record.size() - 9}) {
        std::vector<u8> changed = record;
        changed[offset] ^= 0x10;
        EXPECT_FALSE(Loaded(changed).ok) << offset;
    }
    EXPECT_FALSE(Loaded(record, ShaderMetaKey(sample.info.pgm_hash, 3)).ok);
    const std::vector<u8> other_shader = Resealed(record, [head](std::vector<u8>& bytes) {
        bytes[head + offsetof(Shader::InfoPersistent, pgm_hash)] ^= 1;
    });
    EXPECT_FALSE(Loaded(other_shader).ok);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Shader cache: damaged meta record 0x354be9965a1aeb76 skipped"), std::string::npos) << log;
    EXPECT_TRUE(Loaded(record).ok);
}

TEST(ShaderRecords, MotionCaptureVertexShadersAreRefusedAfterReading) {
    for (const auto stage : {Shader::HwStage::Vertex, Shader::HwStage::Fragment}) {
        Sample sample(stage);
        sample.spec.runtime_info.bytes[RuntimeInfoImage::MotionCaptureOffset] = 1;
        const std::vector<u8> record = sample.Record();
        const Loaded loaded(record);
        EXPECT_EQ(loaded.ok, stage != Shader::HwStage::Vertex);
        EXPECT_EQ(loaded.archive.cursor, record.size() - RecordTrailerSize);
    }
}

TEST(ShaderRecords, DamagedRecordsAreRefusedAndTheProcessLivesOn) {
    const Sample sample(Shader::HwStage::Fragment);
    const std::vector<u8> record = sample.Record();
    testing::internal::CaptureStderr();
    for (std::size_t length = 0; length < record.size(); ++length) {
        const Loaded cut(std::vector<u8>(record.begin(), record.begin() + std::ptrdiff_t(length)));
        EXPECT_FALSE(cut.ok) << length;
    }

    // The vertex-attribute specialisation count, right after the empty
    // fetch marker, made huge.
    Sample no_fetch(Shader::HwStage::Fragment);
    no_fetch.spec.fetch_shader_data.reset();
    const std::vector<u8> huge = Resealed(no_fetch.Record(), [](std::vector<u8>& bytes) {
        const u64 count = 0xFFFFFFFFFFFFFFF0ull;
        std::memcpy(bytes.data() + 24 + 12 + 280 + 8 + 128 + 8, &count, 8);
    });
    EXPECT_FALSE(Loaded(huge).ok);

    // A head that claims 41 buffers (the list holds 40), and a flat-buffer
    // size that disagrees with the stored words.
    Archive spec_only;
    sample.spec.Serialize(spec_only);
    const std::size_t head = 24 + spec_only.bytes.size();
    const std::vector<u8> too_many = Resealed(record, [head](std::vector<u8>& bytes) {
        const u32 buffers = 41;
        std::memcpy(bytes.data() + head + sizeof(Shader::BufferResource) * Shader::NumBuffers, &buffers, 4);
    });
    EXPECT_FALSE(Loaded(too_many).ok);
    Sample mismatch(Shader::HwStage::Fragment);
    mismatch.info.srt_info.flattened_bufsize_dw = 64;
    EXPECT_FALSE(Loaded(mismatch.Record()).ok);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("damaged meta record"), std::string::npos);
}

TEST(ShaderRecords, WritersSaveOnlyWhileTheStoreIsOpen) {
    namespace fs = std::filesystem;
    kwtest::TempDir root;
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "ABCD12345";
    Common::FS::SetUserPath(Common::FS::PathType::Cache, root.path());
    const fs::path dir = fs::path(root.path()) / "ABCD12345";
    Storage::DataBase& store = *Common::Singleton<Storage::DataBase>::Instance();

    const Sample sample(Shader::HwStage::Fragment);
    const u64 key = ShaderMetaKey(sample.info.pgm_hash, 2);
    RegisterShaderMeta(sample.info, sample.spec.fetch_shader_data, sample.spec, key, 2, Sample::kWords);
    RegisterShaderBinary({0x07230203}, sample.info.pgm_hash, 2);
    EXPECT_FALSE(fs::exists(dir));

    store.Open();
    RegisterShaderMeta(sample.info, sample.spec.fetch_shader_data, sample.spec, key, 2, Sample::kWords);
    RegisterShaderBinary({0x07230203, 0x00010000}, sample.info.pgm_hash, 2);
    testing::internal::CaptureStderr();
    store.Close();
    testing::internal::GetCapturedStderr();
    std::ifstream meta(dir / "0x354be9965a1aeb76.meta", std::ios::binary);
    EXPECT_EQ(std::vector<u8>(std::istreambuf_iterator<char>(meta), {}), sample.Record());
    EXPECT_EQ(fs::file_size(dir / "0x0123456789abcdef_2.spv"), 8u);
}

} // namespace
