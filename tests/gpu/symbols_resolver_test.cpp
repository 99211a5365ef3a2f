/*
 * Checks that SymbolsResolver finds an address by the text before the first '#', compared whole,
 * and gives 0 when nothing matches. Three symbols are registered first, two under the same NID,
 * and a table of names is then resolved against them.
 */
#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"

namespace {

using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

TEST(SymbolsResolver, MatchesTheWholeNidBeforeTheFirstHash) {
    SymbolsResolver resolver;
    // Count() is static, so the test compares against a count taken before its own registrations
    // instead of assuming an empty table.
    const std::size_t before = SymbolsResolver::Count();
    resolver.AddSymbol("HF1pnfXqLxI", "libSceGnmDriver", "libSceGnmDriver", SymbolType::Function, 0x1000);
    resolver.AddSymbol("HF1pnfXqLxI", "libSceVideoOut", "libSceVideoOut", SymbolType::Function, 0x2000);
    resolver.AddSymbol("b+uHY6JzMqo", "libSceVideoOut", "libSceVideoOut", SymbolType::Function, 0x3000);
    EXPECT_EQ(SymbolsResolver::Count(), before + 3); // no duplicate check

    const struct {
        const char* name;
        u64 address;
    } cases[] = {
        {"HF1pnfXqLxI", 0x1000},                 // bare NID; the earlier registration wins
        {"HF1pnfXqLxI#libSceGnmDriver", 0x1000}, // the library part is not compared
        {"HF1pnfXqLxI#libAnything#more", 0x1000},
        {"b+uHY6JzMqo#libSceVideoOut", 0x3000},
        {"HF1pnfXqLx", 0},          // a prefix of a registered NID
        {"HF1pnfXqLx#libSceGnmDriver", 0},
        {"HF1pnfXqLxIX", 0},
        {"", 0},
        {"#HF1pnfXqLxI", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SymbolsResolver::Resolve(c.name), c.address) << c.name;
    }
}

} // namespace
