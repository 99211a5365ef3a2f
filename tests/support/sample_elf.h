// The sample game's shared objects, for the offsets the runtime prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace kwtest {

struct Range {
    std::uint64_t begin = 0, end = 0;
    bool holds(std::uint64_t v) const { return v >= begin && v < end; }
};

// A scenario's shared object from the sample folder, e.g. "game-trap.so".
class SampleElf {
public:
    explicit SampleElf(const std::string& file);

    // A defined symbol's value; throws when it is missing.
    std::uint64_t symbol(const std::string& name) const;
    // [value, value + size) of a function of .symtab; throws when it is missing.
    Range function(const std::string& name) const;
    // The .symtab function that holds offset, or "".
    std::string function_at(std::uint64_t offset) const;
    Range libc_module() const { return {symbol("libc_module_begin"), symbol("libc_module_end")}; }

    const mkboot::ElfImage& elf() const { return elf_; }

private:
    struct Function {
        std::string name;
        Range range;
    };
    std::vector<std::uint8_t> bytes_;
    mkboot::ElfImage elf_;
    std::vector<Function> functions_;
};

} // namespace kwtest
