// A damaged store loaded through the product's own warm-ups on the device:
// one process saves, then each case damages a fresh copy of that store and
// loads it blocking and in the background. Damaged data never reaches the
// driver, so the runs have the validation layer on and fail on any message;
// the SPIR-V and pipeline-record cases run again with the layer off, as a
// user runs. The damaged run rebuilds what it refused, and a second load of
// its store finds everything again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "sanitizer.h"
#include "saved_spirv.h"
#include "vk_probe_run.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

constexpr u64 kComputeHash = 0xC0C0;
constexpr u64 kVertexHash = 0x1111;
constexpr u64 kPixelHash = 0x2222;
// rasterizationSamples in a graphics record: header, key, the three fixed
// vectors, then 20 bytes into the multisample image.
constexpr std::size_t kSamplesOffset = 8 + 352 + 520 + 392 + 264 + 20;
constexpr std::size_t kRasterOffset = 8 + offsetof(GraphicsPipelineKey, raster_flags);
constexpr u8 kRectList = 17;
const char* const kLayerOff = "VK_LOADER_LAYERS_DISABLE=*validation*";

std::vector<u8> Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path Spirv(const fs::path& dir, u64 hash) {
    return dir / (ShaderSpirvName(hash, 0) + ".spv");
}

fs::path Meta(const fs::path& dir, u64 hash) {
    return dir / (ShaderMetaName(ShaderMetaKey(hash, 0)) + ".meta");
}

// The one graphics record of the store.
fs::path GraphicsRecord(const fs::path& dir) {
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".key" && entry.path().stem().string().starts_with("g_")) {
            return entry.path();
        }
    }
    ADD_FAILURE() << "no graphics record in " << dir;
    return dir / "missing.key";
}

std::string Stem(const fs::path& path) {
    return path.stem().string();
}

// Changes a sealed record's body and seals it again, as a writer of those
// bytes would have.
void Reseal(const fs::path& path, const std::function<void(std::vector<u8>&)>& change) {
    std::vector<u8> bytes = Bytes(path);
    bytes.resize(bytes.size() - RecordTrailerSize);
    change(bytes);
    SealRecord(bytes);
    Put(path, bytes);
}

void SetU32(std::vector<u8>& bytes, std::size_t offset, u32 value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

u32 U32At(const std::vector<u8>& bytes, std::size_t offset) {
    u32 value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// A sparse file: its size on disk is nothing.
void Sparse(const fs::path& path, u64 size) {
    fs::remove(path);
    std::ofstream{path};
    fs::resize_file(path, size);
}

struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;
    // Parts of lines the runs print (standard error).
    std::vector<std::string> lines;
    // Checks of the store the blocking run left.
    std::function<void(const fs::path& dir, const fs::path& pristine, const kwtest::Result& run)> after = {};
    bool layer_off_too = false;
    // Printed by the blocking warm-up alone.
    std::vector<std::string> blocking_lines = {};
};

class StoreDamage : public testing::Test {
protected:
    void SetUp() override {
        const kwtest::Result r = RunProbe({"save", saved.path()});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        ASSERT_EQ(fs::file_size(Spirv(Pristine(), kVertexHash)) % 4, 0u);
    }

    fs::path Pristine() const { return fs::path(saved.path()) / "PERSIST01"; }

    // A fresh copy of the saved store with the case's damage.
    void Damaged(const kwtest::TempDir& root, const Case& c) const {
        fs::copy(Pristine(), fs::path(root.path()) / "PERSIST01", fs::copy_options::recursive);
        c.damage(fs::path(root.path()) / "PERSIST01");
    }

    kwtest::Result Load(const char* command, const kwtest::TempDir& root, bool layer_on, const Case& c) const {
        std::vector<std::string> env;
        if (!layer_on) {
            env.push_back(kLayerOff);
        }
        const kwtest::Result r = RunProbe({command, root.path()}, env);
        const std::string label = std::string(c.name) + " (" + command + (layer_on ? ")" : ", layer off)");
        EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
        if (layer_on) {
            EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << label;
        }
        std::vector<std::string> lines = c.lines;
        if (std::string(command) == "blocking") {
            lines.insert(lines.end(), c.blocking_lines.begin(), c.blocking_lines.end());
        }
        for (const std::string& line : lines) {
            EXPECT_NE(r.err.find(line), std::string::npos) << label << ": " << line << "\n" << r.err;
        }
        EXPECT_TRUE(HasLine(r.out, "compute_found 1") && HasLine(r.out, "graphics_found 1")) << label << "\n"
                                                                                            << r.out;
        return r;
    }

    void Run(const Case& c) {
        for (const bool layer_on : {true, false}) {
            if (!layer_on && !c.layer_off_too) {
                continue;
            }
            const kwtest::TempDir blocking;
            Damaged(blocking, c);
            const kwtest::Result r = Load("blocking", blocking, layer_on, c);
            if (layer_on) {
                const fs::path dir = fs::path(blocking.path()) / "PERSIST01";
                if (c.after) {
                    c.after(dir, Pristine(), r);
                }
                // The store healed itself.
                const kwtest::Result again = RunProbe({"blocking", blocking.path()});
                EXPECT_EQ(again.status, 0) << c.name << "\n" << again.err;
                EXPECT_NE(again.err.find("Preloaded 2 pipelines"), std::string::npos) << c.name << "\n" << again.err;
                EXPECT_EQ(Occurrences(again.err, "stale"), 0u) << c.name << "\n" << again.err;
                EXPECT_EQ(Occurrences(again.err, "Shader cache: "), 0u) << c.name << "\n" << again.err;
            }
            const kwtest::TempDir background;
            Damaged(background, c);
            Load("background", background, layer_on, c);
        }
    }

    kwtest::TempDir saved;
};

std::string Mismatch(u64 hash) {
    return "Shader cache: saved shader " + ShaderSpirvName(hash, 0) + " does not match its record; compiled again";
}

// The rebuilt modules are written again, word for word.
void SpirvRewritten(const fs::path& dir, const fs::path& pristine, const kwtest::Result&) {
    for (const u64 hash : {kVertexHash, kPixelHash}) {
        EXPECT_EQ(Bytes(Spirv(dir, hash)), Bytes(Spirv(pristine, hash))) << std::hex << hash;
    }
}

TEST_F(StoreDamage, SavedSpirvThatDoesNotMatchItsRecordIsCompiledAgain) {
    const Case cases[] = {
        {"spv cut to half its words",
         [](const fs::path& dir) {
             std::vector<u8> bytes = Bytes(Spirv(dir, kVertexHash));
             bytes.resize(bytes.size() / 8 * 4);
             Put(Spirv(dir, kVertexHash), bytes);
         },
         {Mismatch(kVertexHash)}, SpirvRewritten, true},
        {"one word of the body changed",
         [](const fs::path& dir) {
             std::vector<u8> bytes = Bytes(Spirv(dir, kVertexHash));
             SetU32(bytes, 4 * 12, U32At(bytes, 4 * 12) ^ 0x00010000);
             Put(Spirv(dir, kVertexHash), bytes);
         },
         {Mismatch(kVertexHash)}, SpirvRewritten, true},
        {"vertex and pixel modules swapped",
         [](const fs::path& dir) {
             const std::vector<u8> vertex = Bytes(Spirv(dir, kVertexHash));
             Put(Spirv(dir, kVertexHash), Bytes(Spirv(dir, kPixelHash)));
             Put(Spirv(dir, kPixelHash), vertex);
         },
         {Mismatch(kVertexHash), Mismatch(kPixelHash)}, SpirvRewritten, true},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(StoreDamage, ChangedMetaRecordsAreSkippedAndWrittenAgain) {
    const auto rewritten = [](u64 hash) {
        return [hash](const fs::path& dir, const fs::path&, const kwtest::Result&) {
            std::vector<u8> bytes = Bytes(Meta(dir, hash));
            EXPECT_TRUE(UnsealRecord(bytes)) << std::hex << hash;
        };
    };
    const std::string damaged = "Shader cache: damaged meta record ";
    const Case cases[] = {
        {"a runtime-info byte",
         [](const fs::path& dir) {
             std::vector<u8> bytes = Bytes(Meta(dir, kVertexHash));
             bytes[24 + 12 + 40] ^= 0x5A;
             Put(Meta(dir, kVertexHash), bytes);
         },
         {damaged + ShaderMetaName(ShaderMetaKey(kVertexHash, 0)) + " skipped"}, rewritten(kVertexHash)},
        {"an Info-head byte",
         [](const fs::path& dir) {
             std::vector<u8> bytes = Bytes(Meta(dir, kPixelHash));
             bytes[bytes.size() - 3000] ^= 0x5A;
             Put(Meta(dir, kPixelHash), bytes);
         },
         {damaged + ShaderMetaName(ShaderMetaKey(kPixelHash, 0)) + " skipped"}, rewritten(kPixelHash)},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(StoreDamage, PipelineRecordsWithDamageOrForeignValuesAreStale) {
    const std::string record = Stem(GraphicsRecord(Pristine()));
    const std::string damaged = "Pipeline record " + record + " damaged; skipped as stale";
    const std::string values =
        "Pipeline record " + record + " holds values this device does not accept; skipped as stale";
    const auto set_samples = [](u32 samples) {
        return [samples](const fs::path& dir) {
            Reseal(GraphicsRecord(dir), [samples](std::vector<u8>& bytes) { SetU32(bytes, kSamplesOffset, samples); });
        };
    };
    const auto one_sample = [](const fs::path& dir, const fs::path&, const kwtest::Result&) {
        EXPECT_EQ(U32At(Bytes(GraphicsRecord(dir)), kSamplesOffset), 1u);
    };
    const Case cases[] = {
        {"primitive set to a rect list, trailer kept",
         [](const fs::path& dir) {
             std::vector<u8> bytes = Bytes(GraphicsRecord(dir));
             bytes[kRasterOffset] = u8((bytes[kRasterOffset] & ~0x1F) | kRectList);
             Put(GraphicsRecord(dir), bytes);
         },
         {damaged}, {}, true, {"1 stale pipelines were found"}},
        {"primitive set to a rect list, resealed",
         [](const fs::path& dir) {
             Reseal(GraphicsRecord(dir), [](std::vector<u8>& bytes) {
                 bytes[kRasterOffset] = u8((bytes[kRasterOffset] & ~0x1F) | kRectList);
             });
         },
         {values}, {}, true, {"1 stale pipelines were found"}},
        {"4 samples under a 1-sample key", set_samples(4), {values}, one_sample, true},
        {"3 samples", set_samples(3), {values}, one_sample, true},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

// Well below the 1 GiB a read of either file would take; the address
// sanitizer's own memory comes on top.
#if defined(KW_ASAN)
constexpr unsigned long long kPeakRssLimitKib = 512u * 1024;
#else
constexpr unsigned long long kPeakRssLimitKib = 256u * 1024;
#endif

TEST_F(StoreDamage, FilesOverTheSizeLimitAreNotRead) {
    const Case c{"1 GiB sparse files",
                 [](const fs::path& dir) {
                     Sparse(GraphicsRecord(dir), u64{1} << 30);
                     Sparse(Spirv(dir, kComputeHash), u64{1} << 30);
                 },
                 {" is 1073741824 bytes, over the 64 MiB limit; skipped"},
                 [](const fs::path&, const fs::path&, const kwtest::Result& run) {
                     EXPECT_EQ(Occurrences(run.err, " is 1073741824 bytes, over the 64 MiB limit; skipped"), 2u)
                         << run.err;
                     for (const std::string& line : kwtest::lines_of(run.out)) {
                         if (line.starts_with("peak_rss_kib ")) {
                             EXPECT_LT(std::stoull(line.substr(13)), kPeakRssLimitKib) << line;
                         }
                     }
                 }};
    Run(c);
}

TEST_F(StoreDamage, RecordsOfAnOlderVersionAreBuiltAgain) {
    const Case c{"an old store",
                 [](const fs::path& dir) {
                     for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
                         const std::string extension = entry.path().extension().string();
                         if (extension == ".meta" || extension == ".key") {
                             std::vector<u8> bytes = Bytes(entry.path());
                             bytes[0] = extension == ".meta" ? Vulkan::ShaderMetaVersion - 1 : 5;
                             Put(entry.path(), bytes);
                         }
                     }
                 },
                 {"Shader cache: 2 records of an older version skipped; they are built again"},
                 [](const fs::path& dir, const fs::path&, const kwtest::Result&) {
                     for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
                         const std::string extension = entry.path().extension().string();
                         if (extension == ".meta" || extension == ".key") {
                             EXPECT_EQ(Bytes(entry.path())[0], extension == ".meta" ? Vulkan::ShaderMetaVersion : 6) << entry.path();
                         }
                     }
                 }};
    Run(c);
}

// A record whose values and generated words pass every check, but whose
// generated stages hold a compute entry point: the driver refuses the
// pipeline. The layer would report the stage; the user's run has it off.
TEST_F(StoreDamage, ARestoredPipelineTheDriverRefusesIsStale) {
    const kwtest::TempDir root;
    fs::copy(Pristine(), fs::path(root.path()) / "PERSIST01", fs::copy_options::recursive);
    const fs::path path = GraphicsRecord(fs::path(root.path()) / "PERSIST01");
    std::vector<u8> bytes = Bytes(path);
    ASSERT_TRUE(UnsealRecord(bytes));
    Serialization::Archive archive{std::move(bytes)};
    Serialization::Reader reader{archive};
    ASSERT_TRUE(reader.Skip(8));
    GraphicsPipelineKey key{};
    GraphicsPipelineSupport support;
    ASSERT_TRUE(PipelineRecord::DeserializeKey(key, reader) && PipelineRecord::DeserializeSupport(support, reader));
    key.raster_flags = u16((key.raster_flags & ~0x1F) | kRectList);
    support.tess_control_spirv = kSavedModule;
    support.tess_eval_spirv = kSavedModule;
    // Under the name of the key it now holds.
    fs::remove(path);
    Put(path.parent_path() / (PipelineRecord::GraphicsName(key.Hash()) + ".key"),
        PipelineRecord::BuildGraphics(key, support));

    for (const char* command : {"blocking", "background"}) {
        // The driver keeps what it allocated for the module it refused.
        const kwtest::Result r = RunProbe({command, root.path()}, {kLayerOff, kwtest::kDriverLeaksEnv});
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("Pipeline record " + PipelineRecord::GraphicsName(key.Hash()) + ": creation failed ("),
                  std::string::npos)
            << command << "\n" << r.err;
        EXPECT_NE(r.err.find("); skipped as stale"), std::string::npos) << command << "\n" << r.err;
    }
    const kwtest::Result blocking = RunProbe({"blocking", root.path()}, {kLayerOff, kwtest::kDriverLeaksEnv});
    EXPECT_NE(blocking.err.find("1 stale pipelines were found"), std::string::npos) << blocking.err;
}

// A pipeline built from guest state keeps its fatal check.
TEST_F(StoreDamage, APipelineFromGuestStateTheDriverRefusesStopsTheProcess) {
    const kwtest::Result r = RunProbe({"guest-failure", saved.path()}, {kLayerOff});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to create graphics pipeline: "), std::string::npos) << r.err;
    EXPECT_FALSE(HasLine(r.out, "refused_found 0")) << r.out;
}

} // namespace
