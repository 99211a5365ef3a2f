// The one table of host functions by NID that the GPU library's guest
// libraries fill and kwgpu_resolve answers from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 { Function = 0 };

struct HleSymbol {
    std::string nid; // 11 characters, without '#'
    std::string library;
    std::string module;
    u64 address;
};

class SymbolsResolver {
public:
    // Appends one entry with copies of the strings. There is one table per
    // process: every registrar passes its own resolver object, all share it.
    // The type is accepted and not stored.
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type, u64 address);

    // The address of the first registered entry whose NID is the part of
    // name before its first '#' (all of name without one), or 0.
    static u64 Resolve(std::string_view name);
    static std::size_t Count();
    // Every entry in registration order.
    static const std::vector<HleSymbol>& Entries() { return Table(); }

private:
    // Filled on the first thread before the game runs, only read after.
    static std::vector<HleSymbol>& Table();
};

} // namespace Core::Loader
