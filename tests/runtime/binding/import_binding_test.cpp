/*
 * Checks how an import name becomes an address: the name is canonicalised, looked up in the
 * runtime's binding tables and then in the GPU library, and answered with null when nothing
 * matches. The tests ask for single names with known answers, compare the resolver with a plain
 * walk through the same tables, and check that table rows can be reached by some import name.
 * Start-up state, online mode and module counts belong to the process, so tests that depend on a
 * fresh state run in a child and report through its exit status. The last tests cover module
 * reference counts and the stubs that stand in for unresolved imports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot_writer.h"
#include "guest_libc.h"
#include "import_binding.h"
#include "import_names.h"
#include "import_trap.h"
#include "kwgpu.h"
#include "process.h"
#include "sysmodule.h"

namespace {

std::string canonical(const std::string& name) {
    // The answer may point into this buffer, so it is turned into a string before the buffer goes
    // out of scope.
    char buffer[kCanonicalNameBytes];
    return canonical_name(name.c_str(), buffer);
}

TEST(ImportBinding, PosixNamesAreLookedUpInLibkernel) {
    EXPECT_EQ(canonical("Ou3iL1abvng#libScePosix"), "Ou3iL1abvng#libkernel");
    // The library must match to its end: one more letter and the name stays as it is.
    EXPECT_EQ(canonical("Ou3iL1abvng#libScePosixX"), "Ou3iL1abvng#libScePosixX");
    EXPECT_EQ(canonical("Ou3iL1abvng#libkernel"), "Ou3iL1abvng#libkernel");
    EXPECT_EQ(canonical("#libScePosix"), "#libkernel");
    // The rewrite has a length limit, measured on the name as given. The suffix has 12 characters,
    // so 112 in all are still rewritten, while 113 come back unchanged.
    const std::string stem100(100, 'a'), stem101(101, 'a');
    EXPECT_EQ(canonical(stem100 + "#libScePosix"), stem100 + "#libkernel");
    EXPECT_EQ(canonical(stem101 + "#libScePosix"), stem101 + "#libScePosix");
}

TEST(ImportBinding, NothingIsBoundWithoutCapabilities) {
    // Started with 0, neither a function nor a data import resolves. Starting again with 1 in the
    // same process is enough to make the same function name resolve.
    runtime_start(0);
    EXPECT_EQ(runtime_resolve("uMei1W9uyNo#libc", 0), nullptr);
    EXPECT_EQ(runtime_resolve("f7uOxY9mM1U#libkernel", 1), nullptr);
    runtime_start(1);
    EXPECT_NE(runtime_resolve("uMei1W9uyNo#libc", 0), nullptr);
}

TEST(ImportBinding, OwnEntriesDataImportsAndTheChain) {
    runtime_start(1);
    // The is_data flag is part of the question: a name known as data gives null when asked as a
    // function, and the reverse. Null is also the answer for an unknown identifier under a known
    // library.
    const struct {
        const char* name;
        int is_data;
        const void* expected;
    } cases[] = {
        {"uMei1W9uyNo#libc", 0, reinterpret_cast<const void*>(&guest_libc_exit)},
        {"8zTFvBIAIN8#libc", 0, reinterpret_cast<const void*>(&guest_memset)},
        {"Ou3iL1abvng#libkernel", 0, reinterpret_cast<const void*>(&stack_fail)},
        {"Ou3iL1abvng#libScePosix", 0, reinterpret_cast<const void*>(&stack_fail)},
        {"vNe1w4diLCs#libkernel", 0, reinterpret_cast<const void*>(&guest_tls_get_addr)},
        {"g8cM39EUZ6o#libSceSysmodule", 0, reinterpret_cast<const void*>(&module_load)},
        {"f7uOxY9mM1U#libkernel", 1, runtime_stack_canary_address()},
        {"f7uOxY9mM1U#libkernel", 0, nullptr}, // a data name asked as a function
        {"uMei1W9uyNo#libc", 1, nullptr},      // and the reverse
        {"AAAAAAAAAAA#libc", 0, nullptr},
        {"AAAAAAAAAAA#libc", 1, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_resolve(c.name, c.is_data), c.expected) << c.name << " data " << c.is_data;
    }
    // A data import resolves to the address of the variable, not to its value, so the test has to
    // read through the pointer.
    const auto* word = static_cast<const u32*>(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", 1));
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(*word, 1u);
    // Here the variable is itself a pointer to text, hence the second level of indirection.
    const auto* program = static_cast<const char* const*>(runtime_resolve("djxxOmW6-aw#libkernel", 1));
    ASSERT_NE(program, nullptr);
    EXPECT_STREQ(*program, "eboot.bin");
}

TEST(ImportBinding, SdkNames) {
    EXPECT_STREQ(runtime_symbol("uMei1W9uyNo#libc"), "exit");
    EXPECT_EQ(runtime_symbol("AAAAAAAAAAA#libc"), nullptr);
    // runtime_symbol takes the name as it is; runtime_import_name canonicalises.
    EXPECT_STREQ(runtime_import_name("Ou3iL1abvng#libScePosix"), "__stack_chk_fail");
    // An unknown name gives a printable text here, where runtime_symbol gives null.
    EXPECT_STREQ(runtime_import_name("AAAAAAAAAAA#libc"), "name not resolved; see analysis.json import_name_hints");

    // Only the addresses of a and b matter; they stand for two different functions. The rows are
    // keyed by SDK name while the lookup takes an import name, so the identifier is first
    // translated to exit, which matches the second row. With a count of 1 only the atexit row is
    // visible and the answer is null.
    int a = 0, b = 0;
    const runtime_binding pairs[] = {{"atexit", &a}, {"exit", &b}, {"exit", &a}};
    EXPECT_EQ(runtime_lookup(pairs, 3, "uMei1W9uyNo#libc"), &b); // the first pair of that name
    EXPECT_EQ(runtime_lookup(pairs, 1, "uMei1W9uyNo#libc"), nullptr);
    EXPECT_EQ(runtime_lookup(pairs, 3, "AAAAAAAAAAA#libc"), nullptr);
}

// The one index of every table answers as a walk through the glue's own
// table and then the chain, in order, with each table searched from its
// first row and a table whose gate is closed passed over: for every name of
// the import-name table, the POSIX forms and names no table knows. Once in
// each online mode, each in a child (the mode belongs to the process).
TEST(ImportBinding, TheIndexAnswersAsTheWalkThroughTheChain) {
    for (const char* server : {"", "127.0.0.1:1"}) {
        const kwtest::Result r = kwtest::run_in_child([server] {
            // Set inside the child and before runtime_start, so that the parent's environment
            // stays as it was and each start sees its own value.
            setenv("KW_VANTNET_SERVER", server, 1);
            runtime_start(1);
            const runtime_binding_table* const* chain = nullptr;
            const std::size_t chain_length = runtime_binding_chain(&chain);
            auto walk = [&](const char* name) -> const void* {
                if (const void* f = runtime_lookup(runtime_libc_functions, name)) {
                    return f;
                }
                for (std::size_t i = 0; i < chain_length; ++i) {
                    if (!runtime_table_answers(*chain[i])) {
                        continue;
                    }
                    if (const void* f = runtime_lookup(*chain[i], name)) {
                        return f;
                    }
                }
                // The GPU library is asked last, so a row in an open table wins over it.
                return kwgpu_resolve(name);
            };
            std::vector<std::string> names = {"AAAAAAAAAAA#libc", "Ou3iL1abvng#libScePosix"};
            for (std::size_t i = 0; i < import_name_count; ++i) {
                names.emplace_back(import_names[i].import_name);
            }
            int bound = 0;
            for (const std::string& name : names) {
                char buffer[kCanonicalNameBytes];
                // The walk needs the canonical name, but runtime_resolve gets the raw one and must
                // canonicalise it itself. For the libScePosix entry the walk therefore searches
                // for the libkernel form.
                const void* expected = walk(canonical_name(name.c_str(), buffer));
                if (runtime_resolve(name.c_str(), 0) != expected) {
                    // The parent prints this name as part of r.err when the child fails.
                    std::fprintf(stderr, "%s\n", name.c_str());
                    return 1;
                }
                bound += expected ? 1 : 0;
            }
            // Two lookups that found nothing at all would also agree, so more than 300 names must
            // really resolve. Status 1 means the two disagree on a name, status 2 that too few
            // were bound.
            return bound > 300 ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0) << "server '" << server << "'\n" << r.err;
    }
}

// Rows the tables keep although no import name carries their SDK name: they
// say what the library offers and are never bound.
const std::set<std::string> kUnboundNames = {
    "_close",
    "_open",
    "access",
    "clock_getres",
    "close",
    "fsync",
    "ftruncate",
    "getdirentries",
    "lseek",
    "open",
    "pread",
    "pthread_getspecific",
    "pthread_key_create",
    "pthread_key_delete",
    "pthread_once",
    "pthread_setspecific",
    "pwrite",
    "read",
    "sceKernelBatchMap2",
    "sceKernelCancelEventFlag",
    "sceKernelCheckReachability",
    "sceKernelGetProcessTimeCounter",
    "sceKernelGetProcessTimeCounterFrequency",
    "sceKernelMapNamedDirectMemory",
    "sceKernelNanosleep",
    "sceKernelPollEventFlag",
    "sceRtcGetCurrentClock",
    "sceRtcGetCurrentTick",
    "sceRtcGetTime_t",
    "sigemptyset",
    "truncate",
    "unlink",
    "write",
};

// Gathers the SDK names of rows that no import name leads to and requires each to be listed in
// kUnboundNames. Collecting them in a set reports a name once even if several tables hold it. The
// check goes one way: a listed name need not occur in a table.
TEST(ImportBinding, EveryRowHasAnImportNameOrIsDeliberatelyUnbound) {
    std::set<std::string> sdk_names;
    for (std::size_t i = 0; i < import_name_count; ++i) {
        sdk_names.insert(import_names[i].sdk_name);
    }
    const runtime_binding_table* const* chain = nullptr;
    const std::size_t links = runtime_binding_chain(&chain);
    std::vector<const runtime_binding_table*> tables(chain, chain + links);
    // The walk above asks the libc functions apart from the chain, so both libc tables are added
    // by hand.
    tables.push_back(&runtime_libc_functions);
    tables.push_back(&runtime_libc_data);
    std::set<std::string> unbound;
    for (const runtime_binding_table* table : tables) {
        for (std::size_t i = 0; i < table->count; ++i) {
            const runtime_binding& row = table->rows[i];
            // A null function could not be told from a name that was not found, since lookups
            // answer null for that.
            EXPECT_NE(row.function, nullptr) << row.sdk_name;
            if (!sdk_names.count(row.sdk_name)) {
                unbound.insert(row.sdk_name);
            }
        }
    }
    for (const std::string& name : unbound) {
        EXPECT_TRUE(kUnboundNames.count(name)) << name << " has no import name: mistyped, or unbound on purpose";
    }
}

// The GPU library's event-queue functions, which no runtime table holds: the
// binding reaches them through kwgpu_resolve once the kernel is registered,
// also without the GPU.
const char* const kEventQueueImports[] = {
    "nh2IFMgKTv8#libScePosix", "RW-GEfpnsqg#libScePosix", "D0OdFMjp46I#libkernel", "jpFjmgAC5AE#libkernel",
    "fzyMKs9kim0#libkernel",   "vz+pg2zdopI#libkernel",   "4R6-OvI2cEA#libkernel", "WDszmSbWuDk#libkernel",
    "R74tt43xP6k#libkernel",   "J+LF6LwObXU#libkernel",   "57ZK+ODEXWY#libkernel", "YWQFUyXIVdU#libkernel",
    "F6e0kwo4cnk#libkernel",   "LJDwdSNTnDg#libkernel",   "mJ7aghmgvfc#libkernel", "23CPPI1tyBY#libkernel",
    "kwGyyjohI50#libkernel",
};

// Writes a boot file that imports every listed name and lets the runtime check it, then calls one
// of the functions in a child.
TEST(ImportBinding, EventQueueImportsBindToTheGpuLibrary) {
    bootfmt::BootImage b;
    b.image.assign(2 * 4096, 0xCC);
    b.segments = {{0, 4096, 5}, {4096, 4096, 6}};
    b.modules = {{0, 2 * 4096, 0, 0, 0, 0, 0}};
    for (const char* name : kEventQueueImports) {
        // Taken before the name is appended, so it is the position the name is about to get.
        const bootfmt::u64 index = b.imports.size();
        b.imports.emplace_back(name);
        // Each import gets its own 8-byte slot in the second segment: import 2 lands at 4096 + 16
        // = 4112. The 17 names need 136 bytes and so stay within its 4096.
        b.relocations.push_back({4096 + 8 * index, 1, index, 0});
    }
    const kwtest::TempDir dir;
    const auto bytes = bootfmt::serialize(b);
    const std::string boot = dir.write("boot.bin", bytes.data(), bytes.size());
    const kwtest::Result r = kwtest::run({kwtest::runtime_path(), boot, "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Imports: 0 missing\n");

    // The POSIX name is looked up as libkernel's and answered by the
    // registered kqueue: each call makes the next queue.
    const kwtest::Result kqueue = kwtest::run_in_child([] {
        runtime_start(1);
        kwgpu_register_kernel();
        using Kqueue = s32 (*)();
        const auto f = reinterpret_cast<Kqueue>(const_cast<void*>(runtime_resolve("nh2IFMgKTv8#libScePosix", 0)));
        // The raw POSIX name must lead to the same function the GPU library gives for the
        // libkernel name.
        if (!f || reinterpret_cast<const void*>(f) != kwgpu_resolve("nh2IFMgKTv8#libkernel")) {
            return 2;
        }
        // The && fixes the order of the two calls, so the first queue must be 0x40000 and the next
        // 0x40001.
        return f() == 0x40000 && f() == 0x40001 ? 0 : 3;
    });
    EXPECT_EQ(kqueue.status, 0) << kqueue.err;
}

// Loads and unloads are counted per module. The child returns a different status for each group of
// checks, which tells where a failure happened.
TEST(SystemModules, ReferenceCounts) {
    const kwtest::Result r = kwtest::run_in_child([] {
        const u32 id = 0x80;
        // An id that was not loaded gives the same error from the query and from the unload.
        if (module_loaded(id) != static_cast<s32>(0x805A1001) || module_unload(id) != static_cast<s32>(0x805A1001)) {
            return 2;
        }
        // Both loads count for module 0x80, because 0x10080 has the same low 16 bits; one unload
        // then brings the count from 2 to 1.
        if (module_load(id) != 0 || module_load(0x10080) != 0 || module_unload(id) != 0) {
            return 3; // the id is the low 16 bits
        }
        // The module is still loaded at a count of 1, and the second unload takes it to 0.
        if (module_loaded(id) != 0 || module_unload(id) != 0 || module_loaded(id) != static_cast<s32>(0x805A1001)) {
            return 4;
        }
        // Id 0 has an error of its own, and 0x10000 counts as 0 once it is cut to 16 bits.
        if (module_load(0) != static_cast<s32>(0x805A1000) || module_loaded(0) != static_cast<s32>(0x805A1000) ||
            module_unload(0x10000) != static_cast<s32>(0x805A1000)) {
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    // One line for each successful load, with the id already cut to 16 bits; the unloads and the
    // refused load of 0 print nothing.
    EXPECT_EQ(r.out, "Runtime: system module 0x80 loaded (host implementation)\n"
                     "Runtime: system module 0x80 loaded (host implementation)\n");
}

TEST(TrapStubs, ExactBytes) {
    u64 bytes = 0;
    const u8* stubs = trap_stubs_create(3, 4096, &bytes);
    ASSERT_NE(stubs, nullptr);
    EXPECT_EQ(bytes, 4096u);
    const u64 target = reinterpret_cast<u64>(&unresolved);
    for (u32 i = 0; i < 3; ++i) {
        // Stubs are 32 bytes apart and differ only in their index, stored in the 4 bytes from
        // offset 4. The address of unresolved fills bytes 10 to 17, and bytes 20 to 31 must be
        // zero, as the initializer leaves them.
        u8 expected[32] = {0x48, 0x89, 0xFE, 0xBF};
        std::memcpy(expected + 4, &i, 4);
        expected[8] = 0x48;
        expected[9] = 0xB8;
        std::memcpy(expected + 10, &target, 8);
        expected[18] = 0xFF;
        expected[19] = 0xE0;
        EXPECT_EQ(std::memcmp(stubs + 32 * i, expected, 32), 0) << "stub " << i;
    }
    u64 none = 0;
    EXPECT_NE(trap_stubs_create(0, 4096, &none), nullptr);
    EXPECT_EQ(none, 4096u); // at least one page
    // The area grows in whole pages: 128 stubs of 32 bytes fill 4096 exactly, so the 129th needs a
    // second page.
    EXPECT_NE(trap_stubs_create(129, 4096, &none), nullptr);
    EXPECT_EQ(none, 8192u);
}

} // namespace
