// Every module the back end hands on is checked by the SPIR-V validator
// against the Vulkan rules of the SPIR-V version its header names, and paid
// for once: a module whose exact words passed before, in this process or in
// a record kept beyond it, is not validated again.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

// What a validation is bound to: the count of a module's words and the
// XXH3-128 of their bytes.
struct ModuleDigest {
    u64 words = 0;
    u64 low = 0;
    u64 high = 0;
    [[nodiscard]] static ModuleDigest Of(std::span<const u32> words);
    bool operator==(const ModuleDigest&) const = default;
};

// Where passed validations are kept beyond the process. Called from any
// thread.
class ValidationRecords {
public:
    virtual ~ValidationRecords() = default;
    // True when a record of the module with these exact words, passed by
    // this validator (ValidatorIdentity), is kept.
    virtual bool Holds(const ModuleDigest& digest) = 0;
    // The module passed this validator.
    virtual void Keep(const ModuleDigest& digest) = 0;
};

// The validator's build as a 64-bit value (XXH3 of its version text): a
// record of another build does not count.
[[nodiscard]] u64 ValidatorIdentity();

// The validator's messages, one a line; empty when the module is valid.
// Always runs the validator.
[[nodiscard]] std::string ValidateModule(std::span<const u32> words);

// The validator's first message, cut to at most 200 characters; empty when
// the module is valid. For modules read from files, whose refusal is a line.
[[nodiscard]] std::string FirstValidationMessage(std::span<const u32> words);

// True when the module passed the validator, now or before (this process, or
// a record `records` holds, if given). A module that passes now is
// remembered and kept in `records`. Otherwise the messages go to `errors`.
[[nodiscard]] bool IsValidModule(std::span<const u32> words, ValidationRecords* records = nullptr,
                                 std::string* errors = nullptr);

// Throws CompileError "SPIR-V module of {what} fails validation: ..." with
// the first of the validator's messages on one line when the module is
// invalid: the driver never sees it. As IsValidModule, pays once.
void RequireValidModule(std::span<const u32> words, std::string_view what, ValidationRecords* records = nullptr);

} // namespace Shader::Backend::SPIRV
