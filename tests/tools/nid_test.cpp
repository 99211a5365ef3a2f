/*
 * Holds nid_for_symbol to exact identifiers for a table of known symbol names, then checks that
 * unusual names still give a result of the right length and alphabet.
 */
#include <gtest/gtest.h>

#include <string>

#include "nid.h"

namespace {

TEST(Nid, MatchesTheConsoleIdentifiers) {
    struct Row {
        const char* symbol;
        const char* nid;
    };
    const Row rows[] = {
        {"memset", "8zTFvBIAIN8"},
        {"atexit", "8G2LB+A3rzg"},
        {"exit", "uMei1W9uyNo"},
        {"_init_env", "bzQExy189ZI"},
        {"__stack_chk_fail", "Ou3iL1abvng"},
        {"__tls_get_addr", "vNe1w4diLCs"},
        {"sceKernelGetProcParam", "959qrazPIrg"},
        {"sceSysmoduleLoadModule", "g8cM39EUZ6o"},
        {"sceSysmoduleIsLoaded", "fMP5NHUOaMk"},
        {"sceSysmoduleUnloadModule", "eR2bZFAAU0Q"},
        {"__cxa_atexit", "tsvEmnenz48"},
        {"__cxa_guard_acquire", "3GPpjQdAMTw"},
        {"__cxa_guard_release", "9rAeANT2tyE"},
        {"memcpy", "Q3VBxCXhUHs"},
        {"memmove", "+P6FRGH4LfA"},
        {"memcmp", "DfivPArhucg"},
        {"strlen", "j4ViWNHEgww"},
        {"_sceKernelRtldSetApplicationHeapAPI", "p5EcQeEeJAE"},
        // The data imports the runtime answers: the canary and the program
        // name (whose identifier has the '-' that stands for '/').
        {"__stack_chk_guard", "f7uOxY9mM1U"},
        {"__progname", "djxxOmW6-aw"},
    };
    for (const Row& row : rows) {
        // EXPECT lets the loop go on after a mismatch, and the streamed symbol tells which row
        // failed.
        EXPECT_EQ(nid_for_symbol(row.symbol), row.nid) << row.symbol;
    }
}

TEST(Nid, IsElevenCharactersOfTheAlphabet) {
    // The NUL name is built with an explicit length, since a plain literal would end at its first
    // NUL and become the empty string.
    for (const std::string& symbol : {std::string(), std::string(1, '\0'), std::string(300, 'x'), std::string("_ZN3foo3barEv")}) {
        const std::string nid = nid_for_symbol(symbol);
        ASSERT_EQ(nid.size(), 11u);
        EXPECT_EQ(nid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"),
                  std::string::npos)
            << nid;
    }
    // Fails if the name is measured up to a terminator, because one NUL byte would then look like
    // an empty name.
    EXPECT_NE(nid_for_symbol(std::string(1, '\0')), nid_for_symbol(""));
}

} // namespace
