#include "core/libraries/gnmdriver/entry_points.h"

#include <algorithm>
#include <cstddef>

#include "core/libraries/gnmdriver/default_state.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/shader_writers.h"

namespace Libraries::GnmDriver {

namespace {

constexpr const char* kDriverLibrary = "libSceGnmDriver";
constexpr s32 kErrorFailure = static_cast<s32>(0x8EEE00FFu);

// An entry point's name as a template argument.
template <std::size_t N>
struct EntryName {
    char text[N];
    constexpr EntryName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The entry points without behaviour in this library: each reports the call
// under its own name and fails. An entry registered under two libraries is
// one function.
template <EntryName name>
s32 Unsupported() {
    if (Common::Log::ShouldLog(spdlog::level::err)) {
        Common::Log::Write(kLogClass, spdlog::level::err, __FILE__, __LINE__, name.text, "(STUBBED) called");
    }
    return kErrorFailure;
}

template <typename F>
u64 Address(F* function) {
    return reinterpret_cast<u64>(function);
}

#define KW_ENTRY(function, nid) {#function, nid, kDriverLibrary, Address(&function)}
#define KW_ENTRY_IN(function, nid, library) {#function, nid, library, Address(&function)}
#define KW_UNSUPPORTED(function, nid) {#function, nid, kDriverLibrary, Address(&Unsupported<#function>)}
#define KW_UNSUPPORTED_IN(function, nid, library) {#function, nid, library, Address(&Unsupported<#function>)}

const EntryPoint kEntryPoints[] = {
    KW_UNSUPPORTED(sceGnmAddEqEvent, "b0xyllnVY-I"),
    KW_UNSUPPORTED(sceGnmAreSubmitsAllowed, "b08AgtPlHPg"),
    KW_UNSUPPORTED(sceGnmBeginWorkload, "ihxrbsoSKWc"),
    KW_ENTRY(sceGnmComputeWaitOnAddress, "ffrNQOshows"),
    KW_UNSUPPORTED(sceGnmComputeWaitSemaphore, "EJapNl2+pgU"),
    KW_UNSUPPORTED(sceGnmCreateWorkloadStream, "5udAm+6boVg"),
    KW_UNSUPPORTED(sceGnmDebuggerGetAddressWatch, "jwCEzr7uEP4"),
    KW_UNSUPPORTED(sceGnmDebuggerHaltWavefront, "PNf0G7gvFHQ"),
    KW_UNSUPPORTED(sceGnmDebuggerReadGds, "nO-tMnaxJiE"),
    KW_UNSUPPORTED(sceGnmDebuggerReadSqIndirectRegister, "t0HIQWnvK9E"),
    KW_UNSUPPORTED(sceGnmDebuggerResumeWavefront, "HsLtF4jKe48"),
    KW_UNSUPPORTED(sceGnmDebuggerResumeWavefrontCreation, "JRKSSV0YzwA"),
    KW_UNSUPPORTED(sceGnmDebuggerSetAddressWatch, "jpTMyYB8UBI"),
    KW_UNSUPPORTED(sceGnmDebuggerWriteGds, "MJG69Q7ti+s"),
    KW_UNSUPPORTED(sceGnmDebuggerWriteSqIndirectRegister, "PaFw9w6f808"),
    KW_UNSUPPORTED(sceGnmDebugHardwareStatus, "qpGITzPE+Zc"),
    KW_UNSUPPORTED(sceGnmDeleteEqEvent, "PVT+fuoS9gU"),
    KW_UNSUPPORTED(sceGnmDestroyWorkloadStream, "UtObDRQiGbs"),
    KW_UNSUPPORTED(sceGnmDingDong, "bX5IbRvECXk"),
    KW_UNSUPPORTED(sceGnmDingDongForWorkload, "byXlqupd8cE"),
    KW_UNSUPPORTED(sceGnmDisableMipStatsReport, "HHo1BAljZO8"),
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
    KW_UNSUPPORTED(sceGnmDrawOpaqueAuto, "stDSYW2SBVM"),
    KW_UNSUPPORTED(sceGnmDriverCaptureInProgress, "TLV4mswiZ4A"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterface, "ODEeJ1GfDtE"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger, "4LSXsEKPTsE"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForGpuException, "MpncRjHNYRE"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes, "EwjWGcIOgeM"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForReplay, "3EXdrVC7WFk"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration, "P9iKqxAGeck"),
    KW_UNSUPPORTED(sceGnmDriverInternalRetrieveGnmInterfaceForValidation, "t-vIc5cTEzg"),
    KW_UNSUPPORTED(sceGnmDriverInternalVirtualQuery, "BvvO8Up88Zc"),
    KW_UNSUPPORTED(sceGnmDriverTraceInProgress, "R6z1xM3pW-w"),
    KW_UNSUPPORTED(sceGnmDriverTriggerCapture, "d88anrgNoKY"),
    KW_UNSUPPORTED(sceGnmEndWorkload, "Fa3x75OOLRA"),
    KW_UNSUPPORTED(sceGnmFindResourcesPublic, "4Mv9OXypBG8"),
    KW_UNSUPPORTED(sceGnmFlushGarlic, "iBt3Oe00Kvc"),
    KW_UNSUPPORTED(sceGnmGetCoredumpAddress, "GviyYfFQIkc"),
    KW_UNSUPPORTED(sceGnmGetCoredumpMode, "meiO-5ZCVIE"),
    KW_UNSUPPORTED(sceGnmGetCoredumpProtectionFaultTimestamp, "O-7nHKgcNSQ"),
    KW_UNSUPPORTED(sceGnmGetDbgGcHandle, "bSJFzejYrJI"),
    KW_UNSUPPORTED(sceGnmGetDebugTimestamp, "pd4C7da6sEg"),
    KW_UNSUPPORTED(sceGnmGetEqEventType, "UoYY0DWMC0U"),
    KW_UNSUPPORTED(sceGnmGetEqTimeStamp, "H7-fgvEutM0"),
    KW_UNSUPPORTED(sceGnmGetGpuBlockStatus, "oL4hGI1PMpw"),
    KW_UNSUPPORTED(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI"),
    KW_UNSUPPORTED(sceGnmGetGpuInfoStatus, "tZCSL5ulnB4"),
    KW_UNSUPPORTED(sceGnmGetLastWaitedAddress, "iFirFzgYsvw"),
    KW_UNSUPPORTED(sceGnmGetNumTcaUnits, "KnldROUkWJY"),
    KW_UNSUPPORTED(sceGnmGetOffChipTessellationBufferSize, "FFVZcCu3zWU"),
    KW_UNSUPPORTED(sceGnmGetOwnerName, "QJjPjlmPAL0"),
    KW_UNSUPPORTED(sceGnmGetPhysicalCounterFromVirtualized, "dewXw5roLs0"),
    KW_UNSUPPORTED(sceGnmGetProtectionFaultTimeStamp, "fzJdEihTFV4"),
    KW_UNSUPPORTED(sceGnmGetResourceBaseAddressAndSizeInBytes, "4PKnYXOhcx4"),
    KW_UNSUPPORTED(sceGnmGetResourceName, "O0S96YnD04U"),
    KW_UNSUPPORTED(sceGnmGetResourceShaderGuid, "UBv7FkVfzcQ"),
    KW_UNSUPPORTED(sceGnmGetResourceType, "bdqdvIkLPIU"),
    KW_UNSUPPORTED(sceGnmGetResourceUserData, "UoBuWAhKk7U"),
    KW_UNSUPPORTED(sceGnmGetShaderProgramBaseAddress, "nEyFbYUloIM"),
    KW_UNSUPPORTED(sceGnmGetShaderStatus, "k7iGTvDQPLQ"),
    KW_UNSUPPORTED(sceGnmGetTheTessellationFactorRingBufferBaseAddress, "ln33zjBrfjk"),
    KW_UNSUPPORTED(sceGnmGpuPaDebugEnter, "QLdG7G-PBZo"),
    KW_UNSUPPORTED(sceGnmGpuPaDebugLeave, "tVEdZe3wlbY"),
    KW_ENTRY(sceGnmInsertDingDongMarker, "NfvOrNzy6sk"),
    KW_ENTRY(sceGnmInsertPopMarker, "7qZVNgEu+SY"),
    KW_ENTRY(sceGnmInsertPushColorMarker, "aPIZJTXC+cU"),
    KW_ENTRY(sceGnmInsertPushMarker, "W1Etj-jlW7Y"),
    KW_UNSUPPORTED(sceGnmInsertSetColorMarker, "aj3L-iaFmyk"),
    KW_ENTRY(sceGnmInsertSetMarker, "jiItzS6+22g"),
    KW_UNSUPPORTED(sceGnmInsertThreadTraceMarker, "URDgJcXhQOs"),
    KW_ENTRY(sceGnmInsertWaitFlipDone, "1qXLHIpROPE"),
    KW_UNSUPPORTED(sceGnmIsCoredumpValid, "HRyNHoAjb6E"),
    KW_UNSUPPORTED(sceGnmIsUserPaEnabled, "jg33rEKLfVs"),
    KW_UNSUPPORTED(sceGnmLogicalCuIndexToPhysicalCuIndex, "26PM5Mzl8zc"),
    KW_UNSUPPORTED(sceGnmLogicalCuMaskToPhysicalCuMask, "RU74kek-N0c"),
    KW_UNSUPPORTED(sceGnmLogicalTcaUnitToPhysical, "Kl0Z3LH07QI"),
    KW_UNSUPPORTED(sceGnmMapComputeQueue, "29oKvKXzEZo"),
    KW_UNSUPPORTED(sceGnmMapComputeQueueWithPriority, "A+uGq+3KFtQ"),
    KW_UNSUPPORTED(sceGnmPaDisableFlipCallbacks, "+N+wrSYBLIw"),
    KW_UNSUPPORTED(sceGnmPaEnableFlipCallbacks, "8WDA9RiXLaw"),
    KW_UNSUPPORTED(sceGnmPaHeartbeat, "tNuT48mApTc"),
    KW_UNSUPPORTED(sceGnmQueryResourceRegistrationUserMemoryRequirements, "6IMbpR7nTzA"),
    KW_UNSUPPORTED(sceGnmRaiseUserExceptionEvent, "+rJnw2e9O+0"),
    KW_UNSUPPORTED(sceGnmRegisterGdsResource, "9Mv61HaMhfA"),
    KW_UNSUPPORTED(sceGnmRegisterGnmLiveCallbackConfig, "t7-VbMosbR4"),
    KW_UNSUPPORTED(sceGnmRegisterOwner, "ZFqKFl23aMc"),
    KW_UNSUPPORTED(sceGnmRegisterResource, "nvEwfYAImTs"),
    KW_UNSUPPORTED(sceGnmRequestFlipAndSubmitDone, "gObODli-OH8"),
    KW_UNSUPPORTED(sceGnmRequestFlipAndSubmitDoneForWorkload, "6YRHhh5mHCs"),
    KW_UNSUPPORTED(sceGnmRequestMipStatsReportAndReset, "f85orjx7qts"),
    KW_ENTRY(sceGnmResetVgtControl, "MYRtYhojKdA"),
    KW_UNSUPPORTED(sceGnmSdmaClose, "hS0MKPRdNr0"),
    KW_UNSUPPORTED(sceGnmSdmaConstFill, "31G6PB2oRYQ"),
    KW_UNSUPPORTED(sceGnmSdmaCopyLinear, "Lg2isla2XeQ"),
    KW_UNSUPPORTED(sceGnmSdmaCopyTiled, "-Se2FY+UTsI"),
    KW_UNSUPPORTED(sceGnmSdmaCopyWindow, "OlFgKnBsALE"),
    KW_UNSUPPORTED(sceGnmSdmaFlush, "LQQN0SwQv8c"),
    KW_UNSUPPORTED(sceGnmSdmaGetMinCmdSize, "suUlSjWr7CE"),
    KW_UNSUPPORTED(sceGnmSdmaOpen, "5AtqyMgO7fM"),
    KW_ENTRY(sceGnmSetCsShader, "KXltnCwEJHQ"),
    KW_ENTRY(sceGnmSetCsShaderWithModifier, "Kx-h-nWQJ8A"),
    KW_ENTRY(sceGnmSetEmbeddedPsShader, "X9Omw9dwv5M"),
    KW_ENTRY(sceGnmSetEmbeddedVsShader, "+AFvOEXrKJk"),
    KW_ENTRY(sceGnmSetEsShader, "FUHG8sQ3R58"),
    KW_UNSUPPORTED(sceGnmSetGsRingSizes, "jtkqXpAOY6w"),
    KW_ENTRY(sceGnmSetGsShader, "UJwNuMBcUAk"),
    KW_ENTRY(sceGnmSetHsShader, "VJNjFtqiF5w"),
    KW_ENTRY(sceGnmSetLsShader, "vckdzbQ46SI"),
    KW_ENTRY(sceGnmSetPsShader, "bQVd5YzCal0"),
    KW_ENTRY(sceGnmSetPsShader350, "5uFKckiJYRM"),
    KW_UNSUPPORTED(sceGnmSetResourceRegistrationUserMemory, "q-qhDxP67Hg"),
    KW_UNSUPPORTED(sceGnmSetResourceUserData, "K3BKBBYKUSE"),
    KW_UNSUPPORTED(sceGnmSetSpiEnableSqCounters, "0O3xxFaiObw"),
    KW_UNSUPPORTED(sceGnmSetSpiEnableSqCountersForUnitInstance, "lN7Gk-p9u78"),
    KW_UNSUPPORTED(sceGnmSetupMipStatsReport, "+xuDhxlWRPg"),
    KW_ENTRY(sceGnmSetVgtControl, "cFCp0NX8wf0"),
    KW_ENTRY(sceGnmSetVsShader, "gAhCn6UiU4Y"),
    KW_UNSUPPORTED(sceGnmSetWaveLimitMultiplier, "y+iI2lkX+qI"),
    KW_UNSUPPORTED(sceGnmSetWaveLimitMultipliers, "XiyzNZ9J4nQ"),
    KW_UNSUPPORTED(sceGnmSpmEndSpm, "kkn+iy-mhyg"),
    KW_UNSUPPORTED(sceGnmSpmInit, "aqhuK2Mj4X4"),
    KW_UNSUPPORTED(sceGnmSpmInit2, "KHpZ9hJo1c0"),
    KW_UNSUPPORTED(sceGnmSpmSetDelay, "QEsMC+M3yjE"),
    KW_UNSUPPORTED(sceGnmSpmSetMuxRam, "hljMAxTLNF0"),
    KW_UNSUPPORTED(sceGnmSpmSetMuxRam2, "bioGsp74SLM"),
    KW_UNSUPPORTED(sceGnmSpmSetSelectCounter, "cMWWYeqQQlM"),
    KW_UNSUPPORTED(sceGnmSpmSetSpmSelects, "-zJi8Vb4Du4"),
    KW_UNSUPPORTED(sceGnmSpmSetSpmSelects2, "xTsOqp-1bE4"),
    KW_UNSUPPORTED(sceGnmSpmStartSpm, "AmmYLcJGTl0"),
    KW_UNSUPPORTED(sceGnmSqttFini, "UHDiSFDxNao"),
    KW_UNSUPPORTED(sceGnmSqttFinishTrace, "a3tLC56vwug"),
    KW_UNSUPPORTED(sceGnmSqttGetBcInfo, "L-owl1dSKKg"),
    KW_UNSUPPORTED(sceGnmSqttGetGpuClocks, "LQtzqghKQm4"),
    KW_UNSUPPORTED(sceGnmSqttGetHiWater, "wYN5mmv6Ya8"),
    KW_UNSUPPORTED(sceGnmSqttGetStatus, "9X4SkENMS0M"),
    KW_UNSUPPORTED(sceGnmSqttGetTraceCounter, "lbMccQM2iqc"),
    KW_UNSUPPORTED(sceGnmSqttGetTraceWptr, "DYAC6JUeZvM"),
    KW_UNSUPPORTED(sceGnmSqttGetWrapCounts, "pS2tjBxzJr4"),
    KW_UNSUPPORTED(sceGnmSqttGetWrapCounts2, "rXV8az6X+fM"),
    KW_UNSUPPORTED(sceGnmSqttGetWritebackLabels, "ARS+TNLopyk"),
    KW_UNSUPPORTED(sceGnmSqttInit, "X6yCBYPP7HA"),
    KW_UNSUPPORTED(sceGnmSqttSelectMode, "2IJhUyK8moE"),
    KW_UNSUPPORTED(sceGnmSqttSelectTarget, "QA5h6Gh3r60"),
    KW_UNSUPPORTED(sceGnmSqttSelectTokens, "F5XJY1XHa3Y"),
    KW_UNSUPPORTED(sceGnmSqttSetCuPerfMask, "wJtaTpNZfH4"),
    KW_UNSUPPORTED(sceGnmSqttSetDceEventWrite, "kY4dsQh+SH4"),
    KW_UNSUPPORTED(sceGnmSqttSetHiWater, "7XRH1CIfNpI"),
    KW_UNSUPPORTED(sceGnmSqttSetTraceBuffer2, "05YzC2r3hHo"),
    KW_UNSUPPORTED(sceGnmSqttSetTraceBuffers, "ASUric-2EnI"),
    KW_UNSUPPORTED(sceGnmSqttSetUserData, "gPxYzPp2wlo"),
    KW_UNSUPPORTED(sceGnmSqttSetUserdataTimer, "d-YcZX7SIQA"),
    KW_UNSUPPORTED(sceGnmSqttStartTrace, "ru8cb4he6O8"),
    KW_UNSUPPORTED(sceGnmSqttStopTrace, "gVuGo1nBnG8"),
    KW_UNSUPPORTED(sceGnmSqttSwitchTraceBuffer, "OpyolX6RwS0"),
    KW_UNSUPPORTED(sceGnmSqttSwitchTraceBuffer2, "dl5u5eGBgNk"),
    KW_UNSUPPORTED(sceGnmSqttWaitForEvent, "QLzOwOF0t+A"),
    KW_ENTRY(sceGnmSubmitAndFlipCommandBuffers, "xbxNatawohc"),
    KW_ENTRY(sceGnmSubmitAndFlipCommandBuffersForWorkload, "Ga6r7H6Y0RI"),
    KW_ENTRY(sceGnmSubmitCommandBuffers, "zwY0YV91TTI"),
    KW_ENTRY(sceGnmSubmitCommandBuffersForWorkload, "jRcI8VcgTz4"),
    KW_ENTRY(sceGnmSubmitDone, "yvZ73uQUqrk"),
    KW_UNSUPPORTED(sceGnmUnmapComputeQueue, "ArSg-TGinhk"),
    KW_UNSUPPORTED(sceGnmUnregisterAllResourcesForOwner, "yhFCnaz5daw"),
    KW_UNSUPPORTED(sceGnmUnregisterOwnerAndResources, "fhKwCVVj9nk"),
    KW_UNSUPPORTED(sceGnmUnregisterResource, "k8EXkhIP+lM"),
    KW_ENTRY(sceGnmUpdateGsShader, "nLM2i2+65hA"),
    KW_ENTRY(sceGnmUpdateHsShader, "GNlx+y7xPdE"),
    KW_ENTRY(sceGnmUpdatePsShader, "4MgRw-bVNQU"),
    KW_ENTRY(sceGnmUpdatePsShader350, "mLVL7N7BVBg"),
    KW_ENTRY(sceGnmUpdateVsShader, "V31V01UiScY"),
    KW_UNSUPPORTED(sceGnmValidateCommandBuffers, "iCO804ZgzdA"),
    KW_UNSUPPORTED(sceGnmValidateDisableDiagnostics, "SXw4dZEkgpA"),
    KW_UNSUPPORTED(sceGnmValidateDisableDiagnostics2, "BgM3t3LvcNk"),
    KW_UNSUPPORTED(sceGnmValidateDispatchCommandBuffers, "qGP74T5OWJc"),
    KW_UNSUPPORTED(sceGnmValidateDrawCommandBuffers, "hsZPf1lON7E"),
    KW_UNSUPPORTED(sceGnmValidateGetDiagnosticInfo, "RX7XCNSaL6I"),
    KW_UNSUPPORTED(sceGnmValidateGetDiagnostics, "5SHGNwLXBV4"),
    KW_UNSUPPORTED(sceGnmValidateGetVersion, "HzMN7ANqYEc"),
    KW_UNSUPPORTED(sceGnmValidateOnSubmitEnabled, "rTIV11nMQuM"),
    KW_UNSUPPORTED(sceGnmValidateResetState, "MBMa6EFu4Ko"),
    KW_UNSUPPORTED(sceGnmValidationRegisterMemoryCheckCallback, "Q7t4VEYLafI"),
    KW_UNSUPPORTED(sceRazorCaptureCommandBuffersOnlyImmediate, "xeTLfxVIQO4"),
    KW_UNSUPPORTED(sceRazorCaptureCommandBuffersOnlySinceLastFlip, "9thMn+uB1is"),
    KW_UNSUPPORTED(sceRazorCaptureImmediate, "u9YKpRRHe-M"),
    KW_UNSUPPORTED(sceRazorCaptureSinceLastFlip, "4UFagYlfuAM"),
    KW_UNSUPPORTED(sceRazorIsLoaded, "f33OrruQYbM"),
    KW_UNSUPPORTED(Func_063D065A2D6359C3, "Bj0GWi1jWcM"),
    KW_UNSUPPORTED(Func_0CABACAFB258429D, "DKusr7JYQp0"),
    KW_UNSUPPORTED(Func_150CF336FC2E99A3, "FQzzNvwumaM"),
    KW_UNSUPPORTED(Func_17CA687F9EE52D49, "F8pof57lLUk"),
    KW_UNSUPPORTED(Func_1870B89F759C6B45, "GHC4n3Wca0U"),
    KW_UNSUPPORTED(Func_26F9029EF68A955E, "JvkCnvaKlV4"),
    KW_UNSUPPORTED(Func_301E3DBBAB092DB0, "MB49u6sJLbA"),
    KW_UNSUPPORTED(Func_30BAFE172AF17FEF, "MLr+Fyrxf+8"),
    KW_UNSUPPORTED(Func_3E6A3E8203D95317, "Pmo+ggPZUxc"),
    KW_UNSUPPORTED(Func_40FEEF0C6534C434, "QP7vDGU0xDQ"),
    KW_UNSUPPORTED(Func_416B9079DE4CBACE, "QWuQed5Mus4"),
    KW_UNSUPPORTED(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o"),
    KW_UNSUPPORTED(Func_50678F1CCEEB9A00, "UGePHM7rmgA"),
    KW_UNSUPPORTED(Func_54A2EC5FA4C62413, "VKLsX6TGJBM"),
    KW_UNSUPPORTED(Func_5A9C52C83138AE6B, "WpxSyDE4rms"),
    KW_UNSUPPORTED(Func_5D22193A31EA1142, "XSIZOjHqEUI"),
    KW_UNSUPPORTED(Func_725A36DEBB60948D, "clo23rtglI0"),
    KW_UNSUPPORTED(Func_8021A502FA61B9BB, "gCGlAvphubs"),
    KW_UNSUPPORTED(Func_9D002FE0FA40F0E6, "nQAv4PpA8OY"),
    KW_UNSUPPORTED(Func_9D297F36A7028B71, "nSl-NqcCi3E"),
    KW_UNSUPPORTED(Func_A2D7EC7A7BCF79B3, "otfsenvPebM"),
    KW_UNSUPPORTED(Func_AA12A3CB8990854A, "qhKjy4mQhUo"),
    KW_UNSUPPORTED(Func_ADC8DDC005020BC6, "rcjdwAUCC8Y"),
    KW_UNSUPPORTED(Func_B0A8688B679CB42D, "sKhoi2ectC0"),
    KW_UNSUPPORTED(Func_B489020B5157A5FF, "tIkCC1FXpf8"),
    KW_UNSUPPORTED(Func_BADE7B4C199140DD, "ut57TBmRQN0"),
    KW_UNSUPPORTED(Func_D1511B9DCFFB3DD9, "0VEbnc-7Pdk"),
    KW_UNSUPPORTED(Func_D53446649B02E58E, "1TRGZJsC5Y4"),
    KW_UNSUPPORTED(Func_D8B6E8E28E1EF0A3, "2Lbo4o4e8KM"),
    KW_UNSUPPORTED(Func_D93D733A19DD7454, "2T1zOhnddFQ"),
    KW_UNSUPPORTED(Func_DE995443BC2A8317, "3plUQ7wqgxc"),
    KW_UNSUPPORTED(Func_DF6E9528150C23FF, "326VKBUMI-8"),
    KW_UNSUPPORTED(Func_ECB4C6BA41FE3350, "7LTGukH+M1A"),
    KW_UNSUPPORTED_IN(sceGnmDebugModuleReset, "dqPBvjFVpTA", "libSceGnmDebugModuleReset"),
    KW_UNSUPPORTED_IN(sceGnmDebugReset, "RNPAItiMLIg", "libSceGnmDebugReset"),
    KW_UNSUPPORTED_IN(Func_C4C328B7CF3B4171, "xMMot887QXE", "libSceGnmDebugReset"),
    KW_ENTRY_IN(sceGnmDrawInitToDefaultContextStateInternalCommand, "pF1HQjbmQJ0", "libSceGnmDriverCompat"),
    KW_ENTRY_IN(sceGnmDrawInitToDefaultContextStateInternalSize, "jajhf-Gi3AI", "libSceGnmDriverCompat"),
    KW_UNSUPPORTED_IN(sceGnmFindResources, "vbcR4Ken6AA", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(sceGnmGetResourceRegistrationBuffers, "eLQbNsKeTkU", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(sceGnmRegisterOwnerForSystem, "j6mSQs3UgaY", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(Func_1C43886B16EE5530, "HEOIaxbuVTA", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(Func_81037019ECCD0E01, "gQNwGezNDgE", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(Func_BFB41C057478F0BF, "v7QcBXR48L8", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(Func_E51D44DB8151238C, "5R1E24FRI4w", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(Func_F916890425496553, "+RaJBCVJZVM", "libSceGnmDriverResourceRegistration"),
    KW_UNSUPPORTED_IN(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency"),
    KW_UNSUPPORTED_IN(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit"),
    KW_UNSUPPORTED_IN(Func_BADE7B4C199140DD, "ut57TBmRQN0", "libSceGnmWaitFreeSubmit"),
};

#undef KW_ENTRY
#undef KW_ENTRY_IN
#undef KW_UNSUPPORTED
#undef KW_UNSUPPORTED_IN

static_assert(std::size(kEntryPoints) == 254);

} // namespace

std::span<const EntryPoint> EntryPoints() {
    return kEntryPoints;
}

} // namespace Libraries::GnmDriver
