// Validation records in a temporary store: a record holds for exactly the
// module, version and validator build it was written for, and saved words
// that fail the validator never reach the driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "saved_spirv.h"
#include "temp_pipeline_store.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_validation.h"

namespace {

namespace fs = std::filesystem;
using Shader::Backend::SPIRV::ModuleDigest;
using Shader::Backend::SPIRV::ValidatorIdentity;
using namespace Vulkan;

class ValidationRecordsTest : public testing::Test {
protected:
    void SetUp() override { dir = kwtest::UseTempPipelineStore(root); }

    fs::path RecordPath(const ModuleDigest& digest) const { return dir / (ValidationRecordName(digest) + ".valid"); }

    void Write(const ModuleDigest& digest, const std::vector<u8>& bytes) const {
        fs::create_directories(dir);
        std::ofstream(RecordPath(digest), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    kwtest::TempDir root;
    fs::path dir;
    Storage::DataBase store;
};

TEST_F(ValidationRecordsTest, ARecordHoldsForItsExactModuleVersionAndValidator) {
    const ModuleDigest digest = ModuleDigest::Of(kSavedModule);
    std::vector<u32> other_words = kSavedModule;
    other_words[9] ^= 1;
    const ModuleDigest other = ModuleDigest::Of(other_words);

    // Closed: nothing held, nothing written.
    StoredValidations closed{store};
    closed.Keep(digest);
    EXPECT_FALSE(closed.Holds(digest));
    EXPECT_FALSE(fs::exists(RecordPath(digest)));

    // Kept in one run, held in the next.
    store.Open();
    StoredValidations first{store};
    EXPECT_FALSE(first.Holds(digest));
    first.Keep(digest);
    store.Close();
    ASSERT_TRUE(fs::exists(RecordPath(digest)));
    store.Open();
    StoredValidations second{store};
    EXPECT_TRUE(second.Holds(digest));
    EXPECT_FALSE(second.Holds(other));

    const std::vector<u8> good = BuildValidationRecord(digest, ValidatorIdentity());
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    };
    std::vector<u8> damaged = good;
    damaged[15] ^= 0x40;
    std::vector<u8> cut(good.begin(), good.end() - 1);
    std::vector<u8> version = good;
    version.resize(version.size() - RecordTrailerSize);
    version[0] = u8(ValidationRecordVersion + 1);
    SealRecord(version);
    const Case cases[] = {
        {"damaged", damaged},
        {"cut", cut},
        {"other version", version},
        {"other validator build", BuildValidationRecord(digest, ValidatorIdentity() ^ 1)},
        {"another module's record", BuildValidationRecord(other, ValidatorIdentity())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(digest, c.bytes);
        EXPECT_FALSE(second.Holds(digest));
        EXPECT_FALSE(ValidationRecordHolds(c.bytes, digest, ValidatorIdentity()));
    }
    Write(digest, good);
    EXPECT_TRUE(second.Holds(digest));
    store.Close();
}

// Words with a valid header that the validator refuses: null before the
// device is asked (the device here is none), with a warning.
TEST_F(ValidationRecordsTest, SavedWordsThatFailTheValidatorAreRefused) {
    std::vector<u32> invalid = kSavedModule;
    // OpReturn moved before the label: a block without a label.
    invalid[31] = 0x000100fd;
    invalid[32] = 0x000200f8;
    invalid[33] = 4;
    ASSERT_TRUE(IsSpirvModule(invalid));
    testing::internal::CaptureStderr();
    const vk::ShaderModule module = CreateSavedShaderModule(invalid, vk::Device{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(module);
    EXPECT_NE(err.find("Saved shader module fails validation; it is compiled again"), std::string::npos) << err;
}

} // namespace
