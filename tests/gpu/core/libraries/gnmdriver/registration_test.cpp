/*
 * Checks the driver's table of entry points and what registering it sets up. The first test works
 * on the table alone: it compares names, NIDs and order with the SDK name list, getting the
 * expected NID from the symbol name or, for "Func_" entries, from the hex in the name. The others
 * build a Registered object from the result of the SDK version query and the version it reports,
 * then read the shared state that leaves: the symbol resolver's table, the global command
 * processor and the current driver.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/entry_points.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/loader/symbols_resolver.h"
#include "gnm_support.h"
#include "nid.h"
#include "../sdk_name_rows.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::Registered;

// The console's base64 of a NID's 8 bytes ('-' for '/'), for the entries
// named "Func_" and the bytes in hex.
std::string NidOfBytes(const std::string& hex) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    u64 bits = std::stoull(hex, nullptr, 16);
    std::string nid;
    // 64 bits in 11 sextets: the last holds the lowest 4 bits, shifted up.
    for (int i = 0; i < 10; ++i) {
        // Takes six bits at a time from the top: i = 0 reads bits 63 to 58, and i = 9 shifts by 4
        // and reads bits 9 to 4, which leaves four bits over.
        nid += digits[(bits >> (58 - 6 * i)) & 0x3F];
    }
    // For example, lowest bits 0x3 become 12, the digit 'M'.
    nid += digits[(bits & 0xF) << 2];
    return nid;
}

// The graphics driver's rows of the SDK name list, in the driver's
// registration order.
std::vector<std::pair<std::string, std::string>> DriverRows() { return SdkNameRows(SDK_NAMES_FILE, "Graphics driver"); }

TEST(GnmEntryPoints, NamesNidsAndOrderMatchTheSdkNameList) {
    const auto entries = EntryPoints();
    ASSERT_EQ(entries.size(), 254u);
    EXPECT_STREQ(entries[0].nid, "b0xyllnVY-I");
    EXPECT_STREQ(entries[0].name, "sceGnmAddEqEvent");

    std::vector<std::pair<std::string, std::string>> named;
    std::map<std::string, u64> address_of_nid;
    std::size_t in_driver_library = 0;
    for (const EntryPoint& e : entries) {
        SCOPED_TRACE(e.name);
        const std::string name = e.name;
        // These entries have no symbol name to compute a NID from, so the hex after the
        // five-character prefix serves instead, and they stay out of the list compared with the
        // SDK rows.
        if (name.rfind("Func_", 0) == 0) {
            EXPECT_EQ(e.nid, NidOfBytes(name.substr(5)));
        } else {
            EXPECT_EQ(e.nid, nid_for_symbol(name));
            named.emplace_back(e.library, name);
        }
        EXPECT_NE(e.address, 0u);
        // A NID entered twice is one function.
        const auto [it, added] = address_of_nid.try_emplace(e.nid, e.address);
        // try_emplace keeps the first address when the NID is already there, so a repeated NID is
        // compared with its earlier entry.
        EXPECT_EQ(it->second, e.address);
        in_driver_library += std::string(e.library) == "libSceGnmDriver";
    }
    EXPECT_EQ(in_driver_library, 238u);
    EXPECT_EQ(address_of_nid.size(), 251u) << "three entries are registered twice";
    EXPECT_EQ(named, DriverRows());
}

TEST(GnmRegistration, EntersTheEntryPointsAndMakesTheCommandProcessor) {
    // Taken before registration, because the table is shared by the process: the checks below
    // index from here and hold whatever it already contains.
    const std::size_t before = Core::Loader::SymbolsResolver::Count();
    Registered registered;
    ASSERT_NE(liverpool, nullptr);
    EXPECT_EQ(presenter, nullptr) << "no window, no presenter";
    EXPECT_EQ(CurrentDriver().CompiledSdkVersion(), 0x4508101u);
    EXPECT_FALSE(CurrentDriver().Neo());

    const auto& table = Core::Loader::SymbolsResolver::Entries();
    ASSERT_EQ(table.size(), before + 254);
    const auto entries = EntryPoints();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& symbol = table[before + i];
        EXPECT_EQ(symbol.nid, entries[i].nid);
        EXPECT_EQ(symbol.library, entries[i].library);
        EXPECT_EQ(symbol.module, "libSceGnmDriver");
        EXPECT_EQ(symbol.address, entries[i].address);
    }
    std::vector<std::string> clock_libraries;
    // A set folds equal addresses together, so size 1 shows that both libraries' rows lead to the
    // same function.
    std::set<u64> clock_functions;
    for (std::size_t i = before; i < table.size(); ++i) {
        if (table[i].nid == "Fwvh++m9IQI") {
            clock_libraries.push_back(table[i].library);
            clock_functions.insert(table[i].address);
        }
    }
    EXPECT_EQ(clock_libraries, (std::vector<std::string>{"libSceGnmDriver", "libSceGnmGetGpuCoreClockFrequency"}));
    EXPECT_EQ(clock_functions.size(), 1u);
    EXPECT_EQ(Core::Loader::SymbolsResolver::Resolve("Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency"),
              *clock_functions.begin());
    EXPECT_EQ(Core::Loader::SymbolsResolver::Resolve("zwY0YV91TTI#libSceGnmDriver"),
              reinterpret_cast<u64>(&sceGnmSubmitCommandBuffers));
}

TEST(GnmRegistration, AFailedSdkQueryCountsAsVersionZero) {
    // The query result is negative as an s32, so the valid version passed next to it must be
    // ignored. The 32 below follows from version 0; the next test gets 256 at 0x4000000.
    Registered registered(static_cast<s32>(0x80020016u), 0x4508101);
    EXPECT_EQ(CurrentDriver().CompiledSdkVersion(), 0u);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 32u);
}

TEST(GnmRegistration, ASecondRegistrationReplacesTheCommandProcessor) {
    Registered first;
    // Kept only to compare addresses and never dereferenced, since the second registration may
    // have destroyed the object.
    const AmdGpu::Liverpool* old = liverpool.get();
    Registered second(0, 0x4000000);
    EXPECT_NE(liverpool.get(), nullptr);
    EXPECT_NE(liverpool.get(), old);
    EXPECT_EQ(sceGnmDrawInitToDefaultContextStateInternalSize(), 256u);
}

} // namespace
