#include "shader_recompiler/backend/spirv/spirv_validate.h"

#include <algorithm>

#include <fmt/format.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/exception.h"

namespace Shader::Backend::SPIRV {

namespace {

// The Vulkan environment of the SPIR-V version in the module's header.
spv_target_env TargetEnv(std::span<const u32> words) {
    const u32 version = words.size() > 1 ? words[1] : 0;
    if (version >= 0x00010600) {
        return SPV_ENV_VULKAN_1_3;
    }
    if (version >= 0x00010500) {
        return SPV_ENV_VULKAN_1_2;
    }
    if (version >= 0x00010400) {
        return SPV_ENV_VULKAN_1_1_SPIRV_1_4;
    }
    return SPV_ENV_VULKAN_1_1;
}

} // namespace

std::string ValidateModule(std::span<const u32> words) {
    spvtools::SpirvTools tools{TargetEnv(words)};
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* message) {
        messages += message;
        messages += '\n';
    });
    // Names for the ids in messages take a pass of their own over the
    // module: a module that passes silently is checked without them, and
    // any other is checked again with them for its messages.
    spvtools::ValidatorOptions options;
    options.SetFriendlyNames(false);
    if (tools.Validate(words.data(), words.size(), options) && messages.empty()) {
        return messages;
    }
    messages.clear();
    options.SetFriendlyNames(true);
    if (!tools.Validate(words.data(), words.size(), options) && messages.empty()) {
        messages = "invalid module\n";
    }
    return messages;
}

std::string FirstValidationMessage(std::span<const u32> words) {
    std::string message = ValidateModule(words);
    message = message.substr(0, std::min<std::size_t>(message.find('\n'), 200));
    return message;
}

void RequireValidModule(std::span<const u32> words, std::string_view what) {
    std::string errors = ValidateModule(words);
    if (errors.empty()) {
        return;
    }
    constexpr std::size_t MaxReport = 400;
    while (!errors.empty() && errors.back() == '\n') {
        errors.pop_back();
    }
    std::ranges::replace(errors, '\n', ' ');
    if (errors.size() > MaxReport) {
        errors.resize(MaxReport);
    }
    throw CompileError(fmt::format("SPIR-V module of {} fails validation: {}", what, errors));
}

} // namespace Shader::Backend::SPIRV
