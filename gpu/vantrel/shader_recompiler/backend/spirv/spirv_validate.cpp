/*
 * Checks SPIR-V modules with the SPIRV-Tools validator and remembers by digest those that passed.
 * IsValidModule looks for the digest in the process-wide set, then in the caller's records, and
 * runs the validator last; a hit in the records is copied into the set, and a fresh pass goes to
 * both. Failures are not remembered, so a refused module is validated again each time it comes.
 * RequireValidModule turns a refusal into a CompileError.
 */
#include "shader_recompiler/backend/spirv/spirv_validate.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <spirv-tools/libspirv.h>
#include <spirv-tools/libspirv.hpp>
#include <xxhash.h>

#include "shader_recompiler/exception.h"

namespace Shader::Backend::SPIRV {

namespace {

// The Vulkan environment of the SPIR-V version in the module's header.
spv_target_env TargetEnv(std::span<const u32> words) {
    // The version is the second word of a SPIR-V header. A span too short to hold it counts as
    // version 0 and gets the lowest environment; refusing it is left to the validator.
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

struct DigestHash {
    // The low half is already a well-mixed hash; equality still compares the word count and both
    // halves.
    std::size_t operator()(const ModuleDigest& digest) const noexcept { return digest.low; }
};

// The modules that passed in this process. A process meets some thousands;
// past the bound the set starts over, which costs validations, not safety.
class PassedModules {
public:
    bool Contains(const ModuleDigest& digest) {
        std::scoped_lock lock{mutex};
        return passed.contains(digest);
    }
    void Add(const ModuleDigest& digest) {
        std::scoped_lock lock{mutex};
        // Clearing before the insert bounds the set at 65536 entries and keeps the newest digest
        // in it.
        if (passed.size() >= kMaxModules) {
            passed.clear();
        }
        passed.insert(digest);
    }

private:
    static constexpr std::size_t kMaxModules = 1 << 16;
    std::mutex mutex;
    std::unordered_set<ModuleDigest, DigestHash> passed;
};

PassedModules& Passed() {
    static PassedModules passed;
    return passed;
}

} // namespace

ModuleDigest ModuleDigest::Of(std::span<const u32> words) {
    const XXH128_hash_t hash = XXH3_128bits(words.data(), words.size_bytes());
    return {words.size(), hash.low64, hash.high64};
}

u64 ValidatorIdentity() {
    static const u64 identity = [] {
        const char* version = spvSoftwareVersionDetailsString();
        return XXH3_64bits(version, std::strlen(version));
    }();
    return identity;
}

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
    // The verdict is the text, not the return value: a module that validates but draws a warning
    // goes on to the second run and is returned with its message.
    if (tools.Validate(words.data(), words.size(), options) && messages.empty()) {
        return messages;
    }
    messages.clear();
    options.SetFriendlyNames(true);
    // Callers read an empty string as valid, so a failure that came without a message needs a text
    // of its own.
    if (!tools.Validate(words.data(), words.size(), options) && messages.empty()) {
        messages = "invalid module\n";
    }
    return messages;
}

std::string FirstValidationMessage(std::span<const u32> words) {
    std::string message = ValidateModule(words);
    // Without a newline find gives npos and the minimum is 200; a newline at 35 cuts the message
    // to 35 characters.
    message = message.substr(0, std::min<std::size_t>(message.find('\n'), 200));
    return message;
}

bool IsValidModule(std::span<const u32> words, ValidationRecords* records, std::string* errors) {
    const ModuleDigest digest = ModuleDigest::Of(words);
    if (Passed().Contains(digest)) {
        return true;
    }
    if (records != nullptr && records->Holds(digest)) {
        Passed().Add(digest);
        return true;
    }
    std::string messages = ValidateModule(words);
    if (!messages.empty()) {
        if (errors != nullptr) {
            *errors = std::move(messages);
        }
        return false;
    }
    Passed().Add(digest);
    if (records != nullptr) {
        records->Keep(digest);
    }
    return true;
}

void RequireValidModule(std::span<const u32> words, std::string_view what, ValidationRecords* records) {
    std::string errors;
    if (IsValidModule(words, records, &errors)) {
        return;
    }
    constexpr std::size_t MaxReport = 400;
    // Trailing newlines go first, or the replacement below would leave them as spaces at the end
    // of the report.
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
