// Every module the back end hands on is checked by the SPIR-V validator
// against the Vulkan rules of the SPIR-V version its header names.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

// The validator's messages, one a line; empty when the module is valid.
[[nodiscard]] std::string ValidateModule(std::span<const u32> words);

// The validator's first message, cut to at most 200 characters; empty when
// the module is valid. For modules read from files, whose refusal is a line.
[[nodiscard]] std::string FirstValidationMessage(std::span<const u32> words);

// Throws CompileError "SPIR-V module of {what} fails validation: ..." with
// the first of the validator's messages on one line when the module is
// invalid: the driver never sees it.
void RequireValidModule(std::span<const u32> words, std::string_view what);

} // namespace Shader::Backend::SPIRV
