/*
 * Checks the driver entries that give a fixed answer and the small ones that keep or test a little
 * state. The fixed ones are held as a table of names: Words splits a group's names, AddressOf
 * finds each in the driver's own entry point list, and the test calls it through that address
 * while capturing stderr. The remaining entries are called directly, with their results, their
 * output variables and the way submissions close and reopen compared step by step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/diagnostics.h"
#include "core/libraries/gnmdriver/entry_points.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnm_support.h"

namespace {

using namespace Libraries::GnmDriver;
using GnmTest::InstalledDriver;

// Wider than a u32 answer can be, so it cannot be confused with a real result, not even with the
// 0xFFFFFFFF of group 7.
constexpr u64 kNone = ~u64{0}; // an entry without a result

// The groups of fixed answers: every entry of a group answers alike.
struct Group {
    int number;
    u64 result;
    bool logs_at_warning; // "(STUBBED) called" at error level
    // Names separated by spaces. The adjacent literals are joined into one string, so each line
    // but a group's last has to end in a space; without it two names would fuse and AddressOf
    // would not find the result.
    const char* entries;
};
const Group kGroups[] = {
    {1, 0x8EEE00FF, false,
     "sceGnmDebuggerGetAddressWatch sceGnmDebuggerHaltWavefront sceGnmDebuggerReadGds "
     "sceGnmDebuggerReadSqIndirectRegister sceGnmDebuggerResumeWavefront "
     "sceGnmDebuggerResumeWavefrontCreation sceGnmDebuggerSetAddressWatch sceGnmDebuggerWriteGds "
     "sceGnmDebuggerWriteSqIndirectRegister sceGnmDebugModuleReset sceGnmDebugReset sceGnmFindResources "
     "sceGnmFindResourcesPublic sceGnmGetOwnerName sceGnmGetPhysicalCounterFromVirtualized "
     "sceGnmGetResourceBaseAddressAndSizeInBytes sceGnmGetResourceName "
     "sceGnmGetResourceRegistrationBuffers sceGnmGetResourceShaderGuid sceGnmGetResourceType "
     "sceGnmGetResourceUserData sceGnmQueryResourceRegistrationUserMemoryRequirements "
     "sceGnmRegisterGdsResource sceGnmRegisterOwner sceGnmRegisterOwnerForSystem sceGnmRegisterResource "
     "sceGnmSdmaClose sceGnmSdmaConstFill sceGnmSdmaCopyLinear sceGnmSdmaCopyTiled sceGnmSdmaCopyWindow "
     "sceGnmSdmaFlush sceGnmSdmaGetMinCmdSize sceGnmSdmaOpen sceGnmSetResourceRegistrationUserMemory "
     "sceGnmSetResourceUserData sceGnmSetSpiEnableSqCounters sceGnmSetSpiEnableSqCountersForUnitInstance "
     "sceGnmSpmEndSpm sceGnmSpmInit sceGnmSpmInit2 sceGnmSpmSetDelay sceGnmSpmSetMuxRam "
     "sceGnmSpmSetMuxRam2 sceGnmSpmSetSelectCounter sceGnmSpmSetSpmSelects sceGnmSpmSetSpmSelects2 "
     "sceGnmSpmStartSpm sceGnmSqttFini sceGnmSqttFinishTrace sceGnmSqttGetBcInfo sceGnmSqttGetGpuClocks "
     "sceGnmSqttGetHiWater sceGnmSqttGetStatus sceGnmSqttGetTraceCounter sceGnmSqttGetTraceWptr "
     "sceGnmSqttGetWrapCounts sceGnmSqttGetWrapCounts2 sceGnmSqttGetWritebackLabels sceGnmSqttInit "
     "sceGnmSqttSelectMode sceGnmSqttSelectTarget sceGnmSqttSelectTokens sceGnmSqttSetCuPerfMask "
     "sceGnmSqttSetDceEventWrite sceGnmSqttSetHiWater sceGnmSqttSetTraceBuffer2 sceGnmSqttSetTraceBuffers "
     "sceGnmSqttSetUserData sceGnmSqttSetUserdataTimer sceGnmSqttStartTrace sceGnmSqttStopTrace "
     "sceGnmSqttSwitchTraceBuffer sceGnmSqttSwitchTraceBuffer2 sceGnmSqttWaitForEvent "
     "sceGnmUnregisterAllResourcesForOwner sceGnmUnregisterOwnerAndResources sceGnmUnregisterResource"},
    {2, 0, false,
     "sceGnmDriverCaptureInProgress sceGnmDriverInternalVirtualQuery sceGnmDriverTraceInProgress "
     "sceGnmGetGpuBlockStatus sceGnmGetGpuInfoStatus sceGnmGetLastWaitedAddress "
     "sceGnmGetProtectionFaultTimeStamp sceGnmGetShaderProgramBaseAddress sceGnmGetShaderStatus "
     "sceGnmInsertThreadTraceMarker sceGnmIsUserPaEnabled sceGnmLogicalCuIndexToPhysicalCuIndex "
     "sceGnmPaDisableFlipCallbacks sceGnmPaEnableFlipCallbacks sceGnmPaHeartbeat "
     "sceGnmRaiseUserExceptionEvent sceGnmValidateGetVersion sceGnmValidateOnSubmitEnabled "
     "sceRazorIsLoaded"},
    {3, 0x80000000, false,
     "sceGnmDriverInternalRetrieveGnmInterface sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger "
     "sceGnmDriverInternalRetrieveGnmInterfaceForGpuException "
     "sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes "
     "sceGnmDriverInternalRetrieveGnmInterfaceForReplay "
     "sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration "
     "sceGnmDriverInternalRetrieveGnmInterfaceForValidation"},
    {4, 0x80D13FFF, false,
     "sceGnmValidateCommandBuffers sceGnmValidateDisableDiagnostics sceGnmValidateDisableDiagnostics2 "
     "sceGnmValidateDispatchCommandBuffers sceGnmValidateDrawCommandBuffers "
     "sceGnmValidateGetDiagnosticInfo sceGnmValidateGetDiagnostics sceGnmValidateResetState "
     "sceGnmValidationRegisterMemoryCheckCallback"},
    {5, 0x80D1500F, false,
     "sceRazorCaptureCommandBuffersOnlyImmediate sceRazorCaptureCommandBuffersOnlySinceLastFlip "
     "sceRazorCaptureImmediate sceRazorCaptureSinceLastFlip"},
    {6, 0x80D15001, false,
     "sceGnmDriverTriggerCapture"},
    {7, 0xFFFFFFFF, false,
     "sceGnmGetDbgGcHandle"},
    {8, 0x800000, false,
     "sceGnmGetOffChipTessellationBufferSize"},
    {9, kNone, false,
     "sceGnmGpuPaDebugEnter sceGnmGpuPaDebugLeave sceGnmRegisterGnmLiveCallbackConfig"},
    {10, kNone, false,
     "sceGnmFlushGarlic"},
    {11, 0, true,
     "sceGnmComputeWaitSemaphore sceGnmDebugHardwareStatus sceGnmDestroyWorkloadStream "
     "sceGnmDisableMipStatsReport sceGnmDrawOpaqueAuto sceGnmGetCoredumpAddress sceGnmGetCoredumpMode "
     "sceGnmGetCoredumpProtectionFaultTimestamp sceGnmGetDebugTimestamp sceGnmGetEqTimeStamp "
     "sceGnmGetNumTcaUnits sceGnmInsertSetColorMarker sceGnmIsCoredumpValid sceGnmLogicalTcaUnitToPhysical "
     "sceGnmRequestFlipAndSubmitDone sceGnmRequestFlipAndSubmitDoneForWorkload "
     "sceGnmRequestMipStatsReportAndReset sceGnmSetGsRingSizes sceGnmSetupMipStatsReport "
     "sceGnmSetWaveLimitMultiplier sceGnmSetWaveLimitMultipliers Func_063D065A2D6359C3 "
     "Func_0CABACAFB258429D Func_150CF336FC2E99A3 Func_17CA687F9EE52D49 Func_1870B89F759C6B45 "
     "Func_1C43886B16EE5530 Func_26F9029EF68A955E Func_301E3DBBAB092DB0 Func_30BAFE172AF17FEF "
     "Func_3E6A3E8203D95317 Func_40FEEF0C6534C434 Func_416B9079DE4CBACE Func_4774D83BB4DDBF9A "
     "Func_50678F1CCEEB9A00 Func_54A2EC5FA4C62413 Func_5A9C52C83138AE6B Func_5D22193A31EA1142 "
     "Func_725A36DEBB60948D Func_8021A502FA61B9BB Func_81037019ECCD0E01 Func_9D002FE0FA40F0E6 "
     "Func_9D297F36A7028B71 Func_A2D7EC7A7BCF79B3 Func_AA12A3CB8990854A Func_ADC8DDC005020BC6 "
     "Func_B0A8688B679CB42D Func_B489020B5157A5FF Func_BADE7B4C199140DD Func_BFB41C057478F0BF "
     "Func_C4C328B7CF3B4171 Func_D1511B9DCFFB3DD9 Func_D53446649B02E58E Func_D8B6E8E28E1EF0A3 "
     "Func_D93D733A19DD7454 Func_DE995443BC2A8317 Func_DF6E9528150C23FF Func_E51D44DB8151238C "
     "Func_ECB4C6BA41FE3350 Func_F916890425496553"},
};

// Extraction with >> skips whitespace of any length, so no empty names come out, and the loop ends
// when the text is used up.
std::vector<std::string> Words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// Returns 0 for a name that is not in the list, which the caller has to rule out before calling
// the address.
u64 AddressOf(const std::string& name) {
    for (const EntryPoint& e : EntryPoints()) {
        if (name == e.name) {
            return e.address;
        }
    }
    return 0;
}

TEST(GnmDiagnostics, FixedAnswersByGroup) {
    InstalledDriver d;
    std::size_t entries = 0;
    for (const Group& g : kGroups) {
        SCOPED_TRACE(g.number);
        for (const std::string& name : Words(g.entries)) {
            SCOPED_TRACE(name);
            const u64 address = AddressOf(name);
            // Stops before the call, which would otherwise jump to address 0, and before the
            // capture starts, so that a missing name does not leave stderr captured.
            ASSERT_NE(address, 0u);
            testing::internal::CaptureStderr();
            // Calls the entry without arguments, whatever parameters it has, as a fixed answer
            // does not depend on them. The result is taken as u32 so that it widens without sign
            // extension: as an s32, 0x8EEE00FF would become 0xFFFFFFFF8EEE00FF and miss the
            // table's u64. For kNone entries the value is meaningless and is dropped.
            const u32 result = reinterpret_cast<u32 (*)()>(address)();
            const std::string log = testing::internal::GetCapturedStderr();
            if (g.result != kNone) {
                EXPECT_EQ(result, g.result);
            }
            if (g.logs_at_warning) {
                EXPECT_NE(log.find("<Error> entry_points.cpp:"), std::string::npos) << log;
                // The space before the name and the colon after it make the match exact: a line
                // for sceGnmRequestFlipAndSubmitDoneForWorkload does not pass for
                // sceGnmRequestFlipAndSubmitDone.
                EXPECT_NE(log.find(" " + name + ": (STUBBED) called\n"), std::string::npos) << log;
            } else if (!Common::Log::ShouldLog(spdlog::level::trace)) {
                // Silence is required with trace logging off; at trace level these entries are
                // free to write a line.
                EXPECT_EQ(log, "");
            }
            ++entries;
        }
    }
    // Guards the table against lost or added names, so it changes whenever kGroups does.
    EXPECT_EQ(entries, 184u);
}

TEST(GnmDiagnostics, EntriesWithBehaviour) {
    InstalledDriver d;
    EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 800'000'000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    // Asked a second time on purpose: the address has to stay the same between calls.
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    // In both calls the second argument comes back unchanged, whatever the first one is.
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, -1), -1);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(~u64{0}, 0x3F), 0x3F);

    // Starts at 7 so that both writes show: 15 is accepted and stores 1, while 16 is refused with
    // 1 and still overwrites the variable, with 0. A null output gives 3.
    u64 workload = 7;
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmBeginWorkload(0, nullptr), 3);
    const struct {
        u64 workload;
        // The refused values are 0 and those with one of the top four bits set: 0x1000000000000000
        // gives 2, while 0x0FFFFFFFFFFFFFFF, one less, is accepted.
        s32 result;
    } ends[] = {{0, 2}, {0x1000000000000000, 2}, {0xFFFFFFFFFFFFFFFF, 2}, {0x0FFFFFFFFFFFFFFF, 0}, {1, 0}};
    for (const auto& e : ends) {
        EXPECT_EQ(sceGnmEndWorkload(e.workload), e.result) << std::hex << e.workload;
    }
    // Unlike the refused sceGnmBeginWorkload above, a refusal here leaves the output alone, so the
    // 9 has to survive the first call.
    u32 stream = 9;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(stream, 9u);
    EXPECT_EQ(sceGnmCreateWorkloadStream(5, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(5, &stream), 0);
    EXPECT_EQ(stream, 1u);

    // Submissions are allowed until a submit-done finds the GPU busy, and
    // again once GpuIdle has run.
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    // Has to come before sceGnmSubmitDone, which looks at the GPU's state when called. The
    // submit-done itself succeeds with a busy GPU; what changes is the answer to later queries,
    // until the idle event is raised.
    d.fake.idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    d.fake.RaiseGpuIdle();
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
}

TEST(GnmDiagnostics, NeoClock) {
    InstalledDriver d(0, true);
    EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 911'000'000u);
}

} // namespace
