/*
 * Appends entries to one process-wide vector and finds them by a linear scan from the front, so a
 * repeated NID is kept but the earlier entry answers.
 */
#include "core/loader/symbols_resolver.h"

namespace Core::Loader {

std::vector<HleSymbol>& SymbolsResolver::Table() {
    static std::vector<HleSymbol> table;
    return table;
}

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module, SymbolType,
                                u64 address) {
    Table().push_back({nid, library, module, address});
}

u64 SymbolsResolver::Resolve(std::string_view name) {
    // Without a '#', find returns npos and substr keeps the whole name.
    const std::string_view nid = name.substr(0, name.find('#'));
    for (const HleSymbol& symbol : Table()) {
        if (symbol.nid == nid) {
            return symbol.address;
        }
    }
    return 0;
}

std::size_t SymbolsResolver::Count() { return Table().size(); }

} // namespace Core::Loader
