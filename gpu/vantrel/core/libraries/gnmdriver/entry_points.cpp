/*
 * Builds the constant table that pairs the graphics driver's exported names with the addresses
 * that serve them, and hands it out as a read-only span. One of four macros makes each row. They
 * differ in whether the address belongs to a function declared in the included headers or to an
 * instance of the Answer template, and in whether the library is the driver's own or one named in
 * the row. An Answer instance does no more than write a log line, if its level is on, and return a
 * constant or nothing. Building the table takes addresses but calls no entry point.
 */
#include "core/libraries/gnmdriver/entry_points.h"

#include <algorithm>
#include <cstddef>

#include "core/libraries/gnmdriver/compute_queues.h"
#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/diagnostics.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gpu_events.h"
#include "core/libraries/gnmdriver/shader_writers.h"

namespace Libraries::GnmDriver {

namespace {

// Rows made by KW_ENTRY and KW_ANSWER take their library from here, while the _IN forms pass their
// own. The text equals kModuleName in the header, but the two are separate constants: nothing in
// the table reads kModuleName, so changing one leaves the other as it is.
constexpr const char* kDriverLibrary = "libSceGnmDriver";

// An entry point's name as a template argument.
template <std::size_t N>
struct EntryName {
    // N counts the terminating null, as a string literal's array type does: "abc" gives N = 4. The
    // member has to stay public, since C++20 accepts a class as a template argument only if its
    // members are public, non-mutable and of suitable types themselves. A private member or a
    // std::string here would stop the Answer rows from compiling.
    char text[N];
    // Left non-explicit so that a bare string literal can stand as the template argument, with N
    // deduced from it. All N characters are copied, the null included, so text can be passed on as
    // a C string. A pointer would not do instead, because the language forbids pointers to string
    // literals as template arguments.
    constexpr EntryName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The entries that answer without behaviour: the level test before anything
// is formatted, the entry's own name as the log line's function.
template <EntryName name, const FixedAnswer& answer>
auto Answer() {
    // The generated function declares no parameters, so the arguments a caller passes are not
    // looked at and cannot change the answer. The answer itself is a template argument bound by
    // reference, which means it has to name an object with static storage and not a temporary.
    if (Common::Log::ShouldLog(answer.level)) {
        // File and line are those of this template, the same for each entry answered here, so
        // name.text is what tells the entries apart in the log. It points into the template
        // argument's own object, which lives as long as the program.
        Common::Log::Write(kLogClass, answer.level, __FILE__, __LINE__, name.text, answer.message);
    }
    // has_result must be readable at compile time, as it decides the function's type and not just
    // its path. With the branch kept, auto deduces s32; with it discarded, no return statement is
    // left and the function returns void. A plain if would give every instance an s32 return type
    // and let those without a result run off the end.
    if constexpr (answer.has_result) {
        // The cast, not the field's own type, fixes the deduced return type as s32. An unsigned
        // 32-bit result with its top bit set keeps its bits and comes out negative: 0x80000000
        // becomes -2147483648.
        return static_cast<s32>(answer.result);
    }
}

// Turns a pointer to a function of whatever signature into the plain integer a row holds. F is
// deduced from the argument, so the name must stand for a single function; an overloaded one
// leaves F undecided and the row fails to compile. The signature is lost here, so the table does
// not record which parameters or return type an entry has.
template <typename F>
u64 Address(F* function) {
    // Converting a pointer to an integer is not a constant expression in C++, which is why
    // kEntryPoints is const and cannot be constexpr. The cast also needs u64 to be at least as
    // wide as a pointer, or it would not compile.
    return reinterpret_cast<u64>(function);
}

// Row for an entry with a function of its own. The stored name and the address come from the same
// token, so they cannot drift apart, and a name that no included header declares is a compile
// error. The NID is typed by hand and not compared with the name, so a mistyped one still
// compiles.
#define KW_ENTRY(function, nid) {#function, nid, kDriverLibrary, Address(&function)}
// Also lets one function be exported twice: sceGnmGetGpuCoreClockFrequency has a KW_ENTRY row
// under libSceGnmDriver and a second row made here under another library, both with the same NID
// and the same address.
#define KW_ENTRY_IN(function, nid, library) {#function, nid, library, Address(&function)}
// The function argument is only text here: it becomes the row's name and a template argument, and
// no function so named has to exist. Taking the address makes the compiler create the instance,
// one for each distinct pair of name and answer. To give such an entry behaviour, declare a
// function of that name and change its row to KW_ENTRY.
#define KW_ANSWER(function, nid, answer) {#function, nid, kDriverLibrary, Address(&Answer<#function, answer>)}
// The library is not a template argument, so rows that agree in name and answer share one
// instance. Func_4774D83BB4DDBF9A stands under libSceGnmDriver and again under
// libSceGnmWaitFreeSubmit, both times with kUnsupported, so both rows hold one address and log the
// same line. Changing the answer in one row alone would make the two libraries behave differently.
#define KW_ANSWER_IN(function, nid, library, answer) {#function, nid, library, Address(&Answer<#function, answer>)}

// The rows for the driver's own library come first and those for other libraries follow. Neither
// the name nor the NID identifies a row by itself, since three entries appear under two libraries
// each; the library has to be compared as well. The addresses are not constant expressions, so the
// language lets the rows be filled in at program start, and a static initialiser elsewhere cannot
// count on finding them. The bound is left out so that the rows themselves set it.
const EntryPoint kEntryPoints[] = {
    KW_ENTRY(sceGnmAddEqEvent, "b0xyllnVY-I"),
    KW_ENTRY(sceGnmAreSubmitsAllowed, "b08AgtPlHPg"),
    KW_ENTRY(sceGnmBeginWorkload, "ihxrbsoSKWc"),
    KW_ENTRY(sceGnmComputeWaitOnAddress, "ffrNQOshows"),
    KW_ANSWER(sceGnmComputeWaitSemaphore, "EJapNl2+pgU", kUnsupported),
    KW_ENTRY(sceGnmCreateWorkloadStream, "5udAm+6boVg"),
    KW_ANSWER(sceGnmDebuggerGetAddressWatch, "jwCEzr7uEP4", kFailure),
    KW_ANSWER(sceGnmDebuggerHaltWavefront, "PNf0G7gvFHQ", kFailure),
    KW_ANSWER(sceGnmDebuggerReadGds, "nO-tMnaxJiE", kFailure),
    KW_ANSWER(sceGnmDebuggerReadSqIndirectRegister, "t0HIQWnvK9E", kFailure),
    KW_ANSWER(sceGnmDebuggerResumeWavefront, "HsLtF4jKe48", kFailure),
    KW_ANSWER(sceGnmDebuggerResumeWavefrontCreation, "JRKSSV0YzwA", kFailure),
    KW_ANSWER(sceGnmDebuggerSetAddressWatch, "jpTMyYB8UBI", kFailure),
    KW_ANSWER(sceGnmDebuggerWriteGds, "MJG69Q7ti+s", kFailure),
    KW_ANSWER(sceGnmDebuggerWriteSqIndirectRegister, "PaFw9w6f808", kFailure),
    KW_ANSWER(sceGnmDebugHardwareStatus, "qpGITzPE+Zc", kUnsupported),
    KW_ENTRY(sceGnmDeleteEqEvent, "PVT+fuoS9gU"),
    KW_ANSWER(sceGnmDestroyWorkloadStream, "UtObDRQiGbs", kUnsupported),
    KW_ENTRY(sceGnmDingDong, "bX5IbRvECXk"),
    KW_ENTRY(sceGnmDingDongForWorkload, "byXlqupd8cE"),
    KW_ANSWER(sceGnmDisableMipStatsReport, "HHo1BAljZO8", kUnsupported),
    KW_ENTRY(sceGnmDispatchDirect, "0BzLGljcwBo"),
    KW_ENTRY(sceGnmDispatchIndirect, "Z43vKp5k7r0"),
    KW_ENTRY(sceGnmDispatchIndirectOnMec, "wED4ZXCFJT0"),
    KW_ENTRY(sceGnmDispatchInitDefaultHardwareState, "nF6bFRUBRAU"),
    KW_ENTRY(sceGnmDrawIndex, "HlTPoZ-oY7Y"),
    KW_ENTRY(sceGnmDrawIndexAuto, "GGsn7jMTxw4"),
    KW_ENTRY(sceGnmDrawIndexIndirect, "ED9-Fjr8Ta4"),
    KW_ENTRY(sceGnmDrawIndexIndirectCountMulti, "thbPcG7E7qk"),
    KW_ENTRY(sceGnmDrawIndexIndirectMulti, "5q95ravnueg"),
    KW_ENTRY(sceGnmDrawIndexMultiInstanced, "jHdPvIzlpKc"),
    KW_ENTRY(sceGnmDrawIndexOffset, "oYM+YzfCm2Y"),
    KW_ENTRY(sceGnmDrawIndirect, "4v+otIIdjqg"),
    KW_ENTRY(sceGnmDrawIndirectCountMulti, "cUCo8OvArrw"),
    KW_ENTRY(sceGnmDrawIndirectMulti, "f5QQLp9rzGk"),
    KW_ENTRY(sceGnmDrawInitDefaultHardwareState, "Idffwf3yh8s"),
    KW_ENTRY(sceGnmDrawInitDefaultHardwareState175, "QhnyReteJ1M"),
    KW_ENTRY(sceGnmDrawInitDefaultHardwareState200, "0H2vBYbTLHI"),
    KW_ENTRY(sceGnmDrawInitDefaultHardwareState350, "yb2cRhagD1I"),
    KW_ENTRY(sceGnmDrawInitToDefaultContextState, "8lH54sfjfmU"),
    KW_ENTRY(sceGnmDrawInitToDefaultContextState400, "im2ZuItabu4"),
    KW_ANSWER(sceGnmDrawOpaqueAuto, "stDSYW2SBVM", kUnsupported),
    KW_ANSWER(sceGnmDriverCaptureInProgress, "TLV4mswiZ4A", kNothing),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterface, "ODEeJ1GfDtE", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger, "4LSXsEKPTsE", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForGpuException, "MpncRjHNYRE", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes, "EwjWGcIOgeM", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForReplay, "3EXdrVC7WFk", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration, "P9iKqxAGeck", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalRetrieveGnmInterfaceForValidation, "t-vIc5cTEzg", kNoInterface),
    KW_ANSWER(sceGnmDriverInternalVirtualQuery, "BvvO8Up88Zc", kNothing),
    KW_ANSWER(sceGnmDriverTraceInProgress, "R6z1xM3pW-w", kNothing),
    KW_ANSWER(sceGnmDriverTriggerCapture, "d88anrgNoKY", kCaptureRefused),
    KW_ENTRY(sceGnmEndWorkload, "Fa3x75OOLRA"),
    KW_ANSWER(sceGnmFindResourcesPublic, "4Mv9OXypBG8", kFailure),
    KW_ANSWER(sceGnmFlushGarlic, "iBt3Oe00Kvc", kUnsupportedNoResult),
    KW_ANSWER(sceGnmGetCoredumpAddress, "GviyYfFQIkc", kUnsupported),
    KW_ANSWER(sceGnmGetCoredumpMode, "meiO-5ZCVIE", kUnsupported),
    KW_ANSWER(sceGnmGetCoredumpProtectionFaultTimestamp, "O-7nHKgcNSQ", kUnsupported),
    KW_ANSWER(sceGnmGetDbgGcHandle, "bSJFzejYrJI", kNoHandle),
    KW_ANSWER(sceGnmGetDebugTimestamp, "pd4C7da6sEg", kUnsupported),
    KW_ENTRY(sceGnmGetEqEventType, "UoYY0DWMC0U"),
    KW_ANSWER(sceGnmGetEqTimeStamp, "H7-fgvEutM0", kUnsupported),
    KW_ANSWER(sceGnmGetGpuBlockStatus, "oL4hGI1PMpw", kNothing),
    KW_ENTRY(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI"),
    KW_ANSWER(sceGnmGetGpuInfoStatus, "tZCSL5ulnB4", kNothing),
    KW_ANSWER(sceGnmGetLastWaitedAddress, "iFirFzgYsvw", kNothing),
    KW_ANSWER(sceGnmGetNumTcaUnits, "KnldROUkWJY", kUnsupported),
    KW_ANSWER(sceGnmGetOffChipTessellationBufferSize, "FFVZcCu3zWU", kTessellationBufferSize),
    KW_ANSWER(sceGnmGetOwnerName, "QJjPjlmPAL0", kFailure),
    KW_ANSWER(sceGnmGetPhysicalCounterFromVirtualized, "dewXw5roLs0", kFailure),
    KW_ANSWER(sceGnmGetProtectionFaultTimeStamp, "fzJdEihTFV4", kNothing),
    KW_ANSWER(sceGnmGetResourceBaseAddressAndSizeInBytes, "4PKnYXOhcx4", kFailure),
    KW_ANSWER(sceGnmGetResourceName, "O0S96YnD04U", kFailure),
    KW_ANSWER(sceGnmGetResourceShaderGuid, "UBv7FkVfzcQ", kFailure),
    KW_ANSWER(sceGnmGetResourceType, "bdqdvIkLPIU", kFailure),
    KW_ANSWER(sceGnmGetResourceUserData, "UoBuWAhKk7U", kFailure),
    KW_ANSWER(sceGnmGetShaderProgramBaseAddress, "nEyFbYUloIM", kNothing),
    KW_ANSWER(sceGnmGetShaderStatus, "k7iGTvDQPLQ", kNothing),
    KW_ENTRY(sceGnmGetTheTessellationFactorRingBufferBaseAddress, "ln33zjBrfjk"),
    KW_ANSWER(sceGnmGpuPaDebugEnter, "QLdG7G-PBZo", kNoResult),
    KW_ANSWER(sceGnmGpuPaDebugLeave, "tVEdZe3wlbY", kNoResult),
    KW_ENTRY(sceGnmInsertDingDongMarker, "NfvOrNzy6sk"),
    KW_ENTRY(sceGnmInsertPopMarker, "7qZVNgEu+SY"),
    KW_ENTRY(sceGnmInsertPushColorMarker, "aPIZJTXC+cU"),
    KW_ENTRY(sceGnmInsertPushMarker, "W1Etj-jlW7Y"),
    KW_ANSWER(sceGnmInsertSetColorMarker, "aj3L-iaFmyk", kUnsupported),
    KW_ENTRY(sceGnmInsertSetMarker, "jiItzS6+22g"),
    KW_ANSWER(sceGnmInsertThreadTraceMarker, "URDgJcXhQOs", kNothing),
    KW_ENTRY(sceGnmInsertWaitFlipDone, "1qXLHIpROPE"),
    KW_ANSWER(sceGnmIsCoredumpValid, "HRyNHoAjb6E", kUnsupported),
    KW_ANSWER(sceGnmIsUserPaEnabled, "jg33rEKLfVs", kNothing),
    KW_ANSWER(sceGnmLogicalCuIndexToPhysicalCuIndex, "26PM5Mzl8zc", kNothing),
    KW_ENTRY(sceGnmLogicalCuMaskToPhysicalCuMask, "RU74kek-N0c"),
    KW_ANSWER(sceGnmLogicalTcaUnitToPhysical, "Kl0Z3LH07QI", kUnsupported),
    KW_ENTRY(sceGnmMapComputeQueue, "29oKvKXzEZo"),
    KW_ENTRY(sceGnmMapComputeQueueWithPriority, "A+uGq+3KFtQ"),
    KW_ANSWER(sceGnmPaDisableFlipCallbacks, "+N+wrSYBLIw", kNothing),
    KW_ANSWER(sceGnmPaEnableFlipCallbacks, "8WDA9RiXLaw", kNothing),
    KW_ANSWER(sceGnmPaHeartbeat, "tNuT48mApTc", kNothing),
    KW_ANSWER(sceGnmQueryResourceRegistrationUserMemoryRequirements, "6IMbpR7nTzA", kFailure),
    KW_ANSWER(sceGnmRaiseUserExceptionEvent, "+rJnw2e9O+0", kNothing),
    KW_ANSWER(sceGnmRegisterGdsResource, "9Mv61HaMhfA", kFailure),
    KW_ANSWER(sceGnmRegisterGnmLiveCallbackConfig, "t7-VbMosbR4", kNoResult),
    KW_ANSWER(sceGnmRegisterOwner, "ZFqKFl23aMc", kFailure),
    KW_ANSWER(sceGnmRegisterResource, "nvEwfYAImTs", kFailure),
    KW_ANSWER(sceGnmRequestFlipAndSubmitDone, "gObODli-OH8", kUnsupported),
    KW_ANSWER(sceGnmRequestFlipAndSubmitDoneForWorkload, "6YRHhh5mHCs", kUnsupported),
    KW_ANSWER(sceGnmRequestMipStatsReportAndReset, "f85orjx7qts", kUnsupported),
    KW_ENTRY(sceGnmResetVgtControl, "MYRtYhojKdA"),
    KW_ANSWER(sceGnmSdmaClose, "hS0MKPRdNr0", kFailure),
    KW_ANSWER(sceGnmSdmaConstFill, "31G6PB2oRYQ", kFailure),
    KW_ANSWER(sceGnmSdmaCopyLinear, "Lg2isla2XeQ", kFailure),
    KW_ANSWER(sceGnmSdmaCopyTiled, "-Se2FY+UTsI", kFailure),
    KW_ANSWER(sceGnmSdmaCopyWindow, "OlFgKnBsALE", kFailure),
    KW_ANSWER(sceGnmSdmaFlush, "LQQN0SwQv8c", kFailure),
    KW_ANSWER(sceGnmSdmaGetMinCmdSize, "suUlSjWr7CE", kFailure),
    KW_ANSWER(sceGnmSdmaOpen, "5AtqyMgO7fM", kFailure),
    KW_ENTRY(sceGnmSetCsShader, "KXltnCwEJHQ"),
    KW_ENTRY(sceGnmSetCsShaderWithModifier, "Kx-h-nWQJ8A"),
    KW_ENTRY(sceGnmSetEmbeddedPsShader, "X9Omw9dwv5M"),
    KW_ENTRY(sceGnmSetEmbeddedVsShader, "+AFvOEXrKJk"),
    KW_ENTRY(sceGnmSetEsShader, "FUHG8sQ3R58"),
    KW_ANSWER(sceGnmSetGsRingSizes, "jtkqXpAOY6w", kUnsupported),
    KW_ENTRY(sceGnmSetGsShader, "UJwNuMBcUAk"),
    KW_ENTRY(sceGnmSetHsShader, "VJNjFtqiF5w"),
    KW_ENTRY(sceGnmSetLsShader, "vckdzbQ46SI"),
    KW_ENTRY(sceGnmSetPsShader, "bQVd5YzCal0"),
    KW_ENTRY(sceGnmSetPsShader350, "5uFKckiJYRM"),
    KW_ANSWER(sceGnmSetResourceRegistrationUserMemory, "q-qhDxP67Hg", kFailure),
    KW_ANSWER(sceGnmSetResourceUserData, "K3BKBBYKUSE", kFailure),
    KW_ANSWER(sceGnmSetSpiEnableSqCounters, "0O3xxFaiObw", kFailure),
    KW_ANSWER(sceGnmSetSpiEnableSqCountersForUnitInstance, "lN7Gk-p9u78", kFailure),
    KW_ANSWER(sceGnmSetupMipStatsReport, "+xuDhxlWRPg", kUnsupported),
    KW_ENTRY(sceGnmSetVgtControl, "cFCp0NX8wf0"),
    KW_ENTRY(sceGnmSetVsShader, "gAhCn6UiU4Y"),
    KW_ANSWER(sceGnmSetWaveLimitMultiplier, "y+iI2lkX+qI", kUnsupported),
    KW_ANSWER(sceGnmSetWaveLimitMultipliers, "XiyzNZ9J4nQ", kUnsupported),
    KW_ANSWER(sceGnmSpmEndSpm, "kkn+iy-mhyg", kFailure),
    KW_ANSWER(sceGnmSpmInit, "aqhuK2Mj4X4", kFailure),
    KW_ANSWER(sceGnmSpmInit2, "KHpZ9hJo1c0", kFailure),
    KW_ANSWER(sceGnmSpmSetDelay, "QEsMC+M3yjE", kFailure),
    KW_ANSWER(sceGnmSpmSetMuxRam, "hljMAxTLNF0", kFailure),
    KW_ANSWER(sceGnmSpmSetMuxRam2, "bioGsp74SLM", kFailure),
    KW_ANSWER(sceGnmSpmSetSelectCounter, "cMWWYeqQQlM", kFailure),
    KW_ANSWER(sceGnmSpmSetSpmSelects, "-zJi8Vb4Du4", kFailure),
    KW_ANSWER(sceGnmSpmSetSpmSelects2, "xTsOqp-1bE4", kFailure),
    KW_ANSWER(sceGnmSpmStartSpm, "AmmYLcJGTl0", kFailure),
    KW_ANSWER(sceGnmSqttFini, "UHDiSFDxNao", kFailure),
    KW_ANSWER(sceGnmSqttFinishTrace, "a3tLC56vwug", kFailure),
    KW_ANSWER(sceGnmSqttGetBcInfo, "L-owl1dSKKg", kFailure),
    KW_ANSWER(sceGnmSqttGetGpuClocks, "LQtzqghKQm4", kFailure),
    KW_ANSWER(sceGnmSqttGetHiWater, "wYN5mmv6Ya8", kFailure),
    KW_ANSWER(sceGnmSqttGetStatus, "9X4SkENMS0M", kFailure),
    KW_ANSWER(sceGnmSqttGetTraceCounter, "lbMccQM2iqc", kFailure),
    KW_ANSWER(sceGnmSqttGetTraceWptr, "DYAC6JUeZvM", kFailure),
    KW_ANSWER(sceGnmSqttGetWrapCounts, "pS2tjBxzJr4", kFailure),
    KW_ANSWER(sceGnmSqttGetWrapCounts2, "rXV8az6X+fM", kFailure),
    KW_ANSWER(sceGnmSqttGetWritebackLabels, "ARS+TNLopyk", kFailure),
    KW_ANSWER(sceGnmSqttInit, "X6yCBYPP7HA", kFailure),
    KW_ANSWER(sceGnmSqttSelectMode, "2IJhUyK8moE", kFailure),
    KW_ANSWER(sceGnmSqttSelectTarget, "QA5h6Gh3r60", kFailure),
    KW_ANSWER(sceGnmSqttSelectTokens, "F5XJY1XHa3Y", kFailure),
    KW_ANSWER(sceGnmSqttSetCuPerfMask, "wJtaTpNZfH4", kFailure),
    KW_ANSWER(sceGnmSqttSetDceEventWrite, "kY4dsQh+SH4", kFailure),
    KW_ANSWER(sceGnmSqttSetHiWater, "7XRH1CIfNpI", kFailure),
    KW_ANSWER(sceGnmSqttSetTraceBuffer2, "05YzC2r3hHo", kFailure),
    KW_ANSWER(sceGnmSqttSetTraceBuffers, "ASUric-2EnI", kFailure),
    KW_ANSWER(sceGnmSqttSetUserData, "gPxYzPp2wlo", kFailure),
    KW_ANSWER(sceGnmSqttSetUserdataTimer, "d-YcZX7SIQA", kFailure),
    KW_ANSWER(sceGnmSqttStartTrace, "ru8cb4he6O8", kFailure),
    KW_ANSWER(sceGnmSqttStopTrace, "gVuGo1nBnG8", kFailure),
    KW_ANSWER(sceGnmSqttSwitchTraceBuffer, "OpyolX6RwS0", kFailure),
    KW_ANSWER(sceGnmSqttSwitchTraceBuffer2, "dl5u5eGBgNk", kFailure),
    KW_ANSWER(sceGnmSqttWaitForEvent, "QLzOwOF0t+A", kFailure),
    KW_ENTRY(sceGnmSubmitAndFlipCommandBuffers, "xbxNatawohc"),
    KW_ENTRY(sceGnmSubmitAndFlipCommandBuffersForWorkload, "Ga6r7H6Y0RI"),
    KW_ENTRY(sceGnmSubmitCommandBuffers, "zwY0YV91TTI"),
    KW_ENTRY(sceGnmSubmitCommandBuffersForWorkload, "jRcI8VcgTz4"),
    KW_ENTRY(sceGnmSubmitDone, "yvZ73uQUqrk"),
    KW_ENTRY(sceGnmUnmapComputeQueue, "ArSg-TGinhk"),
    KW_ANSWER(sceGnmUnregisterAllResourcesForOwner, "yhFCnaz5daw", kFailure),
    KW_ANSWER(sceGnmUnregisterOwnerAndResources, "fhKwCVVj9nk", kFailure),
    KW_ANSWER(sceGnmUnregisterResource, "k8EXkhIP+lM", kFailure),
    KW_ENTRY(sceGnmUpdateGsShader, "nLM2i2+65hA"),
    KW_ENTRY(sceGnmUpdateHsShader, "GNlx+y7xPdE"),
    KW_ENTRY(sceGnmUpdatePsShader, "4MgRw-bVNQU"),
    KW_ENTRY(sceGnmUpdatePsShader350, "mLVL7N7BVBg"),
    KW_ENTRY(sceGnmUpdateVsShader, "V31V01UiScY"),
    KW_ANSWER(sceGnmValidateCommandBuffers, "iCO804ZgzdA", kNoValidation),
    KW_ANSWER(sceGnmValidateDisableDiagnostics, "SXw4dZEkgpA", kNoValidation),
    KW_ANSWER(sceGnmValidateDisableDiagnostics2, "BgM3t3LvcNk", kNoValidation),
    KW_ANSWER(sceGnmValidateDispatchCommandBuffers, "qGP74T5OWJc", kNoValidation),
    KW_ANSWER(sceGnmValidateDrawCommandBuffers, "hsZPf1lON7E", kNoValidation),
    KW_ANSWER(sceGnmValidateGetDiagnosticInfo, "RX7XCNSaL6I", kNoValidation),
    KW_ANSWER(sceGnmValidateGetDiagnostics, "5SHGNwLXBV4", kNoValidation),
    KW_ANSWER(sceGnmValidateGetVersion, "HzMN7ANqYEc", kNothing),
    KW_ANSWER(sceGnmValidateOnSubmitEnabled, "rTIV11nMQuM", kNothing),
    KW_ANSWER(sceGnmValidateResetState, "MBMa6EFu4Ko", kNoValidation),
    KW_ANSWER(sceGnmValidationRegisterMemoryCheckCallback, "Q7t4VEYLafI", kNoValidation),
    KW_ANSWER(sceRazorCaptureCommandBuffersOnlyImmediate, "xeTLfxVIQO4", kNoCapture),
    KW_ANSWER(sceRazorCaptureCommandBuffersOnlySinceLastFlip, "9thMn+uB1is", kNoCapture),
    KW_ANSWER(sceRazorCaptureImmediate, "u9YKpRRHe-M", kNoCapture),
    KW_ANSWER(sceRazorCaptureSinceLastFlip, "4UFagYlfuAM", kNoCapture),
    KW_ANSWER(sceRazorIsLoaded, "f33OrruQYbM", kNothing),
    KW_ANSWER(Func_063D065A2D6359C3, "Bj0GWi1jWcM", kUnsupported),
    KW_ANSWER(Func_0CABACAFB258429D, "DKusr7JYQp0", kUnsupported),
    KW_ANSWER(Func_150CF336FC2E99A3, "FQzzNvwumaM", kUnsupported),
    KW_ANSWER(Func_17CA687F9EE52D49, "F8pof57lLUk", kUnsupported),
    KW_ANSWER(Func_1870B89F759C6B45, "GHC4n3Wca0U", kUnsupported),
    KW_ANSWER(Func_26F9029EF68A955E, "JvkCnvaKlV4", kUnsupported),
    KW_ANSWER(Func_301E3DBBAB092DB0, "MB49u6sJLbA", kUnsupported),
    KW_ANSWER(Func_30BAFE172AF17FEF, "MLr+Fyrxf+8", kUnsupported),
    KW_ANSWER(Func_3E6A3E8203D95317, "Pmo+ggPZUxc", kUnsupported),
    KW_ANSWER(Func_40FEEF0C6534C434, "QP7vDGU0xDQ", kUnsupported),
    KW_ANSWER(Func_416B9079DE4CBACE, "QWuQed5Mus4", kUnsupported),
    KW_ANSWER(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o", kUnsupported),
    KW_ANSWER(Func_50678F1CCEEB9A00, "UGePHM7rmgA", kUnsupported),
    KW_ANSWER(Func_54A2EC5FA4C62413, "VKLsX6TGJBM", kUnsupported),
    KW_ANSWER(Func_5A9C52C83138AE6B, "WpxSyDE4rms", kUnsupported),
    KW_ANSWER(Func_5D22193A31EA1142, "XSIZOjHqEUI", kUnsupported),
    KW_ANSWER(Func_725A36DEBB60948D, "clo23rtglI0", kUnsupported),
    KW_ANSWER(Func_8021A502FA61B9BB, "gCGlAvphubs", kUnsupported),
    KW_ANSWER(Func_9D002FE0FA40F0E6, "nQAv4PpA8OY", kUnsupported),
    KW_ANSWER(Func_9D297F36A7028B71, "nSl-NqcCi3E", kUnsupported),
    KW_ANSWER(Func_A2D7EC7A7BCF79B3, "otfsenvPebM", kUnsupported),
    KW_ANSWER(Func_AA12A3CB8990854A, "qhKjy4mQhUo", kUnsupported),
    KW_ANSWER(Func_ADC8DDC005020BC6, "rcjdwAUCC8Y", kUnsupported),
    KW_ANSWER(Func_B0A8688B679CB42D, "sKhoi2ectC0", kUnsupported),
    KW_ANSWER(Func_B489020B5157A5FF, "tIkCC1FXpf8", kUnsupported),
    KW_ANSWER(Func_BADE7B4C199140DD, "ut57TBmRQN0", kUnsupported),
    KW_ANSWER(Func_D1511B9DCFFB3DD9, "0VEbnc-7Pdk", kUnsupported),
    KW_ANSWER(Func_D53446649B02E58E, "1TRGZJsC5Y4", kUnsupported),
    KW_ANSWER(Func_D8B6E8E28E1EF0A3, "2Lbo4o4e8KM", kUnsupported),
    KW_ANSWER(Func_D93D733A19DD7454, "2T1zOhnddFQ", kUnsupported),
    KW_ANSWER(Func_DE995443BC2A8317, "3plUQ7wqgxc", kUnsupported),
    KW_ANSWER(Func_DF6E9528150C23FF, "326VKBUMI-8", kUnsupported),
    KW_ANSWER(Func_ECB4C6BA41FE3350, "7LTGukH+M1A", kUnsupported),
    KW_ANSWER_IN(sceGnmDebugModuleReset, "dqPBvjFVpTA", "libSceGnmDebugModuleReset", kFailure),
    KW_ANSWER_IN(sceGnmDebugReset, "RNPAItiMLIg", "libSceGnmDebugReset", kFailure),
    KW_ANSWER_IN(Func_C4C328B7CF3B4171, "xMMot887QXE", "libSceGnmDebugReset", kUnsupported),
    KW_ENTRY_IN(sceGnmDrawInitToDefaultContextStateInternalCommand, "pF1HQjbmQJ0", "libSceGnmDriverCompat"),
    KW_ENTRY_IN(sceGnmDrawInitToDefaultContextStateInternalSize, "jajhf-Gi3AI", "libSceGnmDriverCompat"),
    KW_ANSWER_IN(sceGnmFindResources, "vbcR4Ken6AA", "libSceGnmDriverResourceRegistration", kFailure),
    KW_ANSWER_IN(sceGnmGetResourceRegistrationBuffers, "eLQbNsKeTkU", "libSceGnmDriverResourceRegistration", kFailure),
    KW_ANSWER_IN(sceGnmRegisterOwnerForSystem, "j6mSQs3UgaY", "libSceGnmDriverResourceRegistration", kFailure),
    KW_ANSWER_IN(Func_1C43886B16EE5530, "HEOIaxbuVTA", "libSceGnmDriverResourceRegistration", kUnsupported),
    KW_ANSWER_IN(Func_81037019ECCD0E01, "gQNwGezNDgE", "libSceGnmDriverResourceRegistration", kUnsupported),
    KW_ANSWER_IN(Func_BFB41C057478F0BF, "v7QcBXR48L8", "libSceGnmDriverResourceRegistration", kUnsupported),
    KW_ANSWER_IN(Func_E51D44DB8151238C, "5R1E24FRI4w", "libSceGnmDriverResourceRegistration", kUnsupported),
    KW_ANSWER_IN(Func_F916890425496553, "+RaJBCVJZVM", "libSceGnmDriverResourceRegistration", kUnsupported),
    KW_ENTRY_IN(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency"),
    KW_ANSWER_IN(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit", kUnsupported),
    KW_ANSWER_IN(Func_BADE7B4C199140DD, "ut57TBmRQN0", "libSceGnmWaitFreeSubmit", kUnsupported),
};

#undef KW_ENTRY
#undef KW_ENTRY_IN
#undef KW_ANSWER
#undef KW_ANSWER_IN

// Stops the build when a row is lost or added without notice. The length comes from the array's
// type, so the check works although the contents are not constants. A new row needs this number
// and the count in the header's opening comment raised together. Only the count is checked: a row
// overwritten with a copy of another still gives 254.
static_assert(std::size(kEntryPoints) == 254);

} // namespace

// The span refers to the table itself, which lives as long as the program, as do the strings its
// rows point to, so a caller may keep either without copying. The table has internal linkage,
// which makes this function the way to reach it from other files.
std::span<const EntryPoint> EntryPoints() {
    return kEntryPoints;
}

} // namespace Libraries::GnmDriver
