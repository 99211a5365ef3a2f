// Records of validated modules in the pipeline store, so that a module the
// SPIR-V validator passed in an earlier run is not validated again: one blob
// per module, named by the module's digest, holding the digest and the
// validator's build. A record binds only the exact words it names; a damaged
// record, one of another version or of another validator build counts as
// none, and the module is validated again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"

namespace Storage {
class DataBase;
}

namespace Vulkan {

// Version of validation records; a reader refuses any other.
inline constexpr u32 ValidationRecordVersion = 1;

// "v" and 32 hexadecimal digits of the digest's hash.
std::string ValidationRecordName(const Shader::Backend::SPIRV::ModuleDigest& digest);
// The sealed record of a module that passed the validator of `validator`.
std::vector<u8> BuildValidationRecord(const Shader::Backend::SPIRV::ModuleDigest& digest, u64 validator);
// True when `bytes` are a whole record of this version for exactly this
// digest and validator.
[[nodiscard]] bool ValidationRecordHolds(std::vector<u8> bytes, const Shader::Backend::SPIRV::ModuleDigest& digest,
                                         u64 validator);

class StoredValidations final : public Shader::Backend::SPIRV::ValidationRecords {
public:
    explicit StoredValidations(Storage::DataBase& store_) : store{store_} {}

    // Nothing is held or kept while the store is closed.
    bool Holds(const Shader::Backend::SPIRV::ModuleDigest& digest) override;
    void Keep(const Shader::Backend::SPIRV::ModuleDigest& digest) override;

private:
    Storage::DataBase& store;
};

// The process's records, in PipelineStore().
StoredValidations& PipelineValidations();

} // namespace Vulkan
