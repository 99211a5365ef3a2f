// Checks the generated import-name table against import names whose SDK names
// are known independently of the generator, and the invariants the binding
// relies on (whole-name lookups from the first row, 128-byte name slots).
#include "import_names.h"
#include "nid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <string_view>

namespace {

struct known_pair {
    const char* import_name;
    const char* sdk_name;
};

// Import names as the console's libraries give them, checked by hand against
// the console, with their SDK names: they pin the derivation itself.
const known_pair known_pairs[] = {
    {"bzQExy189ZI#libc", "_init_env"},
    {"8G2LB+A3rzg#libc", "atexit"},
    {"uMei1W9uyNo#libc", "exit"},
    {"8zTFvBIAIN8#libc", "memset"},
    {"Ou3iL1abvng#libkernel", "__stack_chk_fail"},
    {"vNe1w4diLCs#libkernel", "__tls_get_addr"},
    {"959qrazPIrg#libkernel", "sceKernelGetProcParam"},
    {"g8cM39EUZ6o#libSceSysmodule", "sceSysmoduleLoadModule"},
    {"ET4Gr-Uu07s#libSceAvPlayer", "sceAvPlayerStart"},
    {"k-q+xOxdc3E#libSceAvPlayer", "sceAvPlayerSetAvSyncMode"},
};

// SDK names that the runtime's resolver tables hold but that have no import
// name, and so must never be bound.
const char* const unbound_names[] = {
    "sceKernelMapNamedDirectMemory", "sceKernelBatchMap2",
    "clock_getres", "pthread_getspecific", "pthread_key_create", "pthread_key_delete",
    "pthread_once", "pthread_setspecific", "sceKernelGetProcessTimeCounter",
    "sceKernelGetProcessTimeCounterFrequency", "sceKernelNanosleep", "sigemptyset",
    "open", "_open", "close", "_close", "read", "pread", "write", "pwrite", "lseek",
    "getdirentries", "ftruncate", "truncate", "fsync", "access",
    "sceKernelCheckReachability", "unlink",
    "sceKernelCancelEventFlag", "sceKernelPollEventFlag",
    "sceRtcGetCurrentClock", "sceRtcGetCurrentTick", "sceRtcGetTime_t",
};

// The binding's lookup: the first row whose import name equals the argument.
const import_name_row* first_row(std::string_view import_name) {
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (import_name == import_names[i].import_name) {
            return &import_names[i];
        }
    }
    return nullptr;
}

// The identifier of an SDK name: the derivation, except for the names of
// unnamed symbols ("<prefix>_<16 hex digits>"), whose hex digits are the
// identifier's 8 bytes themselves.
std::string identifier_of(const std::string& sdk_name) {
    static const std::regex unnamed("[A-Za-z0-9]+_([0-9A-F]{16})");
    std::smatch match;
    if (!std::regex_match(sdk_name, match, unnamed)) {
        return nid_for_symbol(sdk_name);
    }
    const std::uint64_t bits = std::stoull(match[1].str(), nullptr, 16);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::string out;
    // 64 bits as 11 six-bit digits, the last one padded with zero bits.
    for (int shift = 58; shift > -6; shift -= 6) {
        const std::uint64_t digit = shift >= 0 ? bits >> shift : bits << -shift;
        out += alphabet[digit & 63];
    }
    return out;
}

// However many rows the table holds, each row's identifier is the one the
// console derives from its SDK name.
TEST(ImportNames, EveryRowIsDerivedFromItsSdkName) {
    ASSERT_GT(import_name_count, 0u);
    for (std::size_t i = 0; i < import_name_count; ++i) {
        const std::string_view name = import_names[i].import_name;
        EXPECT_EQ(name.substr(0, name.find('#')), identifier_of(import_names[i].sdk_name))
            << name << " (" << import_names[i].sdk_name << ")";
    }
}

TEST(ImportNames, HandCheckedIdentifiers) {
    for (const known_pair& pair : known_pairs) {
        const std::string_view name = pair.import_name;
        EXPECT_EQ(identifier_of(pair.sdk_name), name.substr(0, name.find('#'))) << pair.sdk_name;
    }
    EXPECT_EQ(identifier_of("Func_063D065A2D6359C3"), "Bj0GWi1jWcM");
}

TEST(ImportNames, EveryKnownPairIsARow) {
    for (const known_pair& pair : known_pairs) {
        const import_name_row* row = first_row(pair.import_name);
        ASSERT_NE(row, nullptr) << pair.import_name << " (" << pair.sdk_name << ") has no row";
        EXPECT_STREQ(row->sdk_name, pair.sdk_name) << pair.import_name;
    }
}

TEST(ImportNames, EntryPointExamplesAreFoundFromTheFirstRow) {
    const known_pair examples[] = {
        {"bzQExy189ZI#libc", "_init_env"},
        {"8G2LB+A3rzg#libc", "atexit"},
        {"XKRegsFpEpk#libc", "catchReturnFromMain"},
        {"uMei1W9uyNo#libc", "exit"},
        {"Ou3iL1abvng#libkernel", "__stack_chk_fail"},
        {"vNe1w4diLCs#libkernel", "__tls_get_addr"},
        {"g8cM39EUZ6o#libSceSysmodule", "sceSysmoduleLoadModule"},
    };
    for (const known_pair& example : examples) {
        const import_name_row* row = first_row(example.import_name);
        ASSERT_NE(row, nullptr) << example.import_name;
        EXPECT_STREQ(row->sdk_name, example.sdk_name);
    }
    EXPECT_EQ(first_row("bzQExy189ZI#libkernel"), nullptr) << "the library is part of the name";
    EXPECT_EQ(first_row("bzQExy189ZI"), nullptr) << "a bare identifier is no import name";
}

// The game's own standard library imports from the console's libc: the C
// library, the math library and the C++ runtime by mangled name.
TEST(ImportNames, StandardLibraryImportsAreNamed) {
    const known_pair pairs[] = {
        {"gQX+4GDQjpM#libc", "malloc"},
        {"tIhsqj0qsFE#libc", "free"},
        {"hcuQgD53UxM#libc", "printf"},
        {"eLdDw6l0-bU#libc", "snprintf"},
        {"Ovb2dSJOAuE#libc", "strcmp"},
        {"Q4rRL34CEeE#libc", "sinf"},
        {"Q+xU11-h0xQ#libc", "sqrtf"},
        {"fJnpuVVBbKk#libc", "_Znwm"},
        {"ryUxD-60bKM#libc", "_ZnwmRKSt9nothrow_t"},
        {"z+P+xCnWLBk#libc", "_ZdlPv"},
        {"vkuuLfhnSZI#libc", "__cxa_throw"},
        {"3cUUypQzMiI#libc", "__cxa_begin_catch"},
    };
    for (const known_pair& pair : pairs) {
        const import_name_row* row = first_row(pair.import_name);
        ASSERT_NE(row, nullptr) << pair.import_name << " (" << pair.sdk_name << ") has no row";
        EXPECT_STREQ(row->sdk_name, pair.sdk_name);
    }
    std::size_t libc_rows = 0;
    for (std::size_t i = 0; i < import_name_count; ++i) {
        libc_rows += std::string_view(import_names[i].import_name).ends_with("#libc");
    }
    EXPECT_GE(libc_rows, 200u);
}

TEST(ImportNames, NoImportNameHasTwoSdkNames) {
    std::map<std::string, std::string> seen;
    for (std::size_t i = 0; i < import_name_count; ++i) {
        const auto [it, inserted] = seen.emplace(import_names[i].import_name, import_names[i].sdk_name);
        EXPECT_TRUE(inserted || it->second == import_names[i].sdk_name)
            << import_names[i].import_name << " names both " << it->second << " and "
            << import_names[i].sdk_name;
    }
}

TEST(ImportNames, EveryRowIsAWellFormedImportName) {
    ASSERT_GT(import_name_count, 0u);
    constexpr std::string_view nid_alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    for (std::size_t i = 0; i < import_name_count; ++i) {
        const std::string_view name = import_names[i].import_name;
        // Import names are copied into 128-byte slots with their NUL.
        EXPECT_LE(name.size(), 127u) << name;
        ASSERT_GT(name.size(), 15u) << name;
        EXPECT_EQ(name.substr(0, 11).find_first_not_of(nid_alphabet), std::string_view::npos) << name;
        EXPECT_EQ(name.substr(11, 4), "#lib") << name;
        // Those are looked up under libkernel, so a row under this library
        // would never be found.
        EXPECT_NE(name.substr(11), "#libScePosix") << name;
        EXPECT_NE(import_names[i].sdk_name, nullptr) << name;
        EXPECT_GT(std::strlen(import_names[i].sdk_name), 0u) << name;
    }
}

TEST(ImportNames, NamesWithoutAnImportNameHaveNoRow) {
    for (const char* sdk_name : unbound_names) {
        for (std::size_t i = 0; i < import_name_count; ++i) {
            EXPECT_STRNE(import_names[i].sdk_name, sdk_name) << import_names[i].import_name;
        }
    }
}

}  // namespace
