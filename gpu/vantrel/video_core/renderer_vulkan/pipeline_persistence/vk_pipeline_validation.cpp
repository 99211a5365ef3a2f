/*
 * Builds, names and checks the sealed records that let a module skip validation it has already
 * passed. Keep stores the digest and the current validator's identity under a name made from the
 * digest's hash; Holds loads the blob of that name and compares every field again. A blob that
 * fails any of these checks only gives false.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_validation.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace Vulkan {

namespace {

using Shader::Backend::SPIRV::ModuleDigest;

// Layout, little-endian: version (u32), validator build, word count, the
// digest's low and high halves (u64 each), then the record trailer.
constexpr std::size_t kRecordBytes = 4 + 4 * 8;

// The argument's type sets the width written, so changing the type of ValidationRecordVersion or
// of a digest field would shift every offset that ValidationRecordHolds reads.
template <typename T>
void Put(std::vector<u8>& bytes, T value) {
    std::array<u8, sizeof(T)> image;
    std::memcpy(image.data(), &value, sizeof(T));
    bytes.insert(bytes.end(), image.begin(), image.end());
}

// Does no bounds check: the caller makes sure that offset plus sizeof(T) fits. The copy also
// allows a u64 at an unaligned offset such as 4.
template <typename T>
T Get(const std::vector<u8>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace

// The word count is not part of the name; it is compared only inside the record.
std::string ValidationRecordName(const ModuleDigest& digest) {
    return fmt::format("v{:016x}{:016x}", digest.high, digest.low);
}

std::vector<u8> BuildValidationRecord(const ModuleDigest& digest, u64 validator) {
    std::vector<u8> bytes;
    bytes.reserve(kRecordBytes + RecordTrailerSize);
    Put(bytes, ValidationRecordVersion);
    Put(bytes, validator);
    Put(bytes, digest.words);
    Put(bytes, digest.low);
    Put(bytes, digest.high);
    SealRecord(bytes);
    return bytes;
}

bool ValidationRecordHolds(std::vector<u8> bytes, const ModuleDigest& digest, u64 validator) {
    // A whole record is 36 + 8 = 44 bytes. Unsealing leaves 36, and the last read, 8 bytes at
    // offset 28, ends exactly there.
    if (bytes.size() != kRecordBytes + RecordTrailerSize || !UnsealRecord(bytes)) {
        return false;
    }
    return Get<u32>(bytes, 0) == ValidationRecordVersion && Get<u64>(bytes, 4) == validator &&
           ModuleDigest{Get<u64>(bytes, 12), Get<u64>(bytes, 20), Get<u64>(bytes, 28)} == digest;
}

bool StoredValidations::Holds(const ModuleDigest& digest) {
    if (!store.IsOpened()) {
        return false;
    }
    std::vector<u8> bytes;
    store.Load(Storage::BlobType::Validation, ValidationRecordName(digest), bytes);
    return ValidationRecordHolds(std::move(bytes), digest, Shader::Backend::SPIRV::ValidatorIdentity());
}

void StoredValidations::Keep(const ModuleDigest& digest) {
    if (!store.IsOpened()) {
        return;
    }
    store.Save(Storage::BlobType::Validation, ValidationRecordName(digest),
               BuildValidationRecord(digest, Shader::Backend::SPIRV::ValidatorIdentity()));
}

StoredValidations& PipelineValidations() {
    // Built on the first call, with the language's guarantee of a single initialisation across
    // threads. It refers to the store and does not own it.
    static StoredValidations validations{PipelineStore()};
    return validations;
}

} // namespace Vulkan
