// Checks the generated import-name table against import names whose SDK names
// are known independently of the generator, and the invariants the binding
// relies on (whole-name lookups from the first row, 128-byte name slots).
#include "import_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace {

struct known_pair {
    const char* import_name;
    const char* sdk_name;
};

// Import names as the console's libraries give them, with their SDK names.
const known_pair known_pairs[] = {
    // The runtime's own entry points.
    {"bzQExy189ZI#libc", "_init_env"},
    {"8G2LB+A3rzg#libc", "atexit"},
    {"XKRegsFpEpk#libc", "catchReturnFromMain"},
    {"uMei1W9uyNo#libc", "exit"},
    {"Ou3iL1abvng#libkernel", "__stack_chk_fail"},
    {"vNe1w4diLCs#libkernel", "__tls_get_addr"},
    {"tsvEmnenz48#libc", "__cxa_atexit"},
    {"H2e8t5ScQGc#libc", "__cxa_finalize"},
    {"3GPpjQdAMTw#libc", "__cxa_guard_acquire"},
    {"9rAeANT2tyE#libc", "__cxa_guard_release"},
    {"2emaaluWzUw#libc", "__cxa_guard_abort"},
    {"8zTFvBIAIN8#libc", "memset"},
    {"Q3VBxCXhUHs#libc", "memcpy"},
    {"+P6FRGH4LfA#libc", "memmove"},
    {"DfivPArhucg#libc", "memcmp"},
    {"j4ViWNHEgww#libc", "strlen"},
    {"959qrazPIrg#libkernel", "sceKernelGetProcParam"},
    {"p5EcQeEeJAE#libkernel", "_sceKernelRtldSetApplicationHeapAPI"},
    // Data objects the game imports.
    {"f7uOxY9mM1U#libkernel", "__stack_chk_guard"},
    {"ZT4ODD2Ts9o#libSceLibcInternal", "Need_sceLibcInternal"},
    {"djxxOmW6-aw#libkernel", "__progname"},
    // The system-module functions.
    {"g8cM39EUZ6o#libSceSysmodule", "sceSysmoduleLoadModule"},
    {"fMP5NHUOaMk#libSceSysmodule", "sceSysmoduleIsLoaded"},
    {"eR2bZFAAU0Q#libSceSysmodule", "sceSysmoduleUnloadModule"},
    // Direct memory.
    {"pO96TwzOm5E#libkernel", "sceKernelGetDirectMemorySize"},
    {"rTXw65xmLIA#libkernel", "sceKernelAllocateDirectMemory"},
    {"L-Q3LEjIbgA#libkernel", "sceKernelMapDirectMemory"},
    {"MBuItvba6z8#libkernel", "sceKernelReleaseDirectMemory"},
    {"cQke9UuBQOk#libkernel", "sceKernelMunmap"},
    // Threads and thread attributes.
    {"aI+OeCz8xrQ#libkernel", "scePthreadSelf"},
    {"EotR8a3ASf4#libkernel", "pthread_self"},
    {"9BcDykPmo1I#libkernel", "__error"},
    {"nsYoNRywwNg#libkernel", "scePthreadAttrInit"},
    {"62KCwEMmzcM#libkernel", "scePthreadAttrDestroy"},
    {"x1X76arYMxU#libkernel", "scePthreadAttrGet"},
    {"8+s5BzZjxSg#libkernel", "scePthreadAttrGetaffinity"},
    {"UTXzJbWhhTE#libkernel", "scePthreadAttrSetstacksize"},
    {"-Wreprtu0Qs#libkernel", "scePthreadAttrSetdetachstate"},
    {"4+h9EzwKF4I#libkernel", "scePthreadAttrSetschedpolicy"},
    {"DzES9hQF4f4#libkernel", "scePthreadAttrSetschedparam"},
    {"3qxgM4ezETA#libkernel", "scePthreadAttrSetaffinity"},
    {"eXbUSpEaTsA#libkernel", "scePthreadAttrSetinheritsched"},
    {"JaRMy+QcpeU#libkernel", "scePthreadAttrGetdetachstate"},
    {"-fA+7ZlGDQs#libkernel", "scePthreadAttrGetstacksize"},
    {"FXPWHNk8Of0#libkernel", "scePthreadAttrGetschedparam"},
    {"El+cQ20DynU#libkernel", "scePthreadAttrSetguardsize"},
    {"6UgtwV+0zb4#libkernel", "scePthreadCreate"},
    {"onNY9Byn-W8#libkernel", "scePthreadJoin"},
    {"4qGrR6eoP9Y#libkernel", "scePthreadDetach"},
    {"3kg7rT0NQIs#libkernel", "scePthreadExit"},
    {"T72hz6ffq08#libkernel", "scePthreadYield"},
    {"1tKyG7RlMJo#libkernel", "scePthreadGetprio"},
    {"W0Hpm2X0uPE#libkernel", "scePthreadSetprio"},
    {"bt3CTBKmGyI#libkernel", "scePthreadSetaffinity"},
    {"rcrVFJsQWRY#libkernel", "scePthreadGetaffinity"},
    {"GBUY7ywdULE#libkernel", "scePthreadRename"},
    {"3PtV6p3QNX4#libkernel", "scePthreadEqual"},
    {"wtkt-teR1so#libkernel", "pthread_attr_init"},
    {"zHchY8ft5pk#libkernel", "pthread_attr_destroy"},
    {"E+tyo3lp5Lw#libkernel", "pthread_attr_setdetachstate"},
    {"2Q0z6rnBrTE#libkernel", "pthread_attr_setstacksize"},
    {"euKRgm0Vn2M#libkernel", "pthread_attr_setschedparam"},
    {"OxhIB8LB-PQ#libkernel", "pthread_create"},
    {"Jmi+9w9u0E4#libkernel", "pthread_create_name_np"},
    {"h9CcP3J0oVM#libkernel", "pthread_join"},
    {"FJrT5LuUBAU#libkernel", "pthread_exit"},
    // Mutexes and condition variables.
    {"m5-2bsNfv7s#libkernel", "scePthreadCondattrInit"},
    {"waPcxYiR3WA#libkernel", "scePthreadCondattrDestroy"},
    {"0TyVk4MSLt0#libkernel", "pthread_cond_init"},
    {"RXXqi4CtF8w#libkernel", "pthread_cond_destroy"},
    {"Op8TBGY5KHg#libkernel", "pthread_cond_wait"},
    {"27bAgiJmOh0#libkernel", "pthread_cond_timedwait"},
    {"2MOy+rUfuhQ#libkernel", "pthread_cond_signal"},
    {"mkx2fVhNMsg#libkernel", "pthread_cond_broadcast"},
    {"2Tb92quprl0#libkernel", "scePthreadCondInit"},
    {"g+PZd2hiacg#libkernel", "scePthreadCondDestroy"},
    {"WKAXJ4XBPQ4#libkernel", "scePthreadCondWait"},
    {"BmMjYxmew1w#libkernel", "scePthreadCondTimedwait"},
    {"kDh-NfxgMtE#libkernel", "scePthreadCondSignal"},
    {"JGgj7Uvrl+A#libkernel", "scePthreadCondBroadcast"},
    {"IafI2PxcPnQ#libkernel", "scePthreadMutexTimedlock"},
    {"dQHWEsJtoE4#libkernel", "pthread_mutexattr_init"},
    {"mDmgMOGVUqg#libkernel", "pthread_mutexattr_settype"},
    {"HF7lK46xzjY#libkernel", "pthread_mutexattr_destroy"},
    {"ttHNfU+qDBU#libkernel", "pthread_mutex_init"},
    {"ltCfaGr2JGE#libkernel", "pthread_mutex_destroy"},
    {"7H0iTOciTLo#libkernel", "pthread_mutex_lock"},
    {"K-jXhbt2gn4#libkernel", "pthread_mutex_trylock"},
    {"2Z+PpY6CaJg#libkernel", "pthread_mutex_unlock"},
    {"F8bUHwAG284#libkernel", "scePthreadMutexattrInit"},
    {"iMp8QpE+XO4#libkernel", "scePthreadMutexattrSettype"},
    {"smWEktiyyG0#libkernel", "scePthreadMutexattrDestroy"},
    {"1FGvU0i9saQ#libkernel", "scePthreadMutexattrSetprotocol"},
    {"cmo1RIYva9o#libkernel", "scePthreadMutexInit"},
    {"9UK1vLZQft4#libkernel", "scePthreadMutexLock"},
    {"upoVrzMHFeE#libkernel", "scePthreadMutexTrylock"},
    {"tn3VlD0hG60#libkernel", "scePthreadMutexUnlock"},
    {"2Of0f+3mhhE#libkernel", "scePthreadMutexDestroy"},
    // Read-write locks.
    {"6ULAa0fq4jA#libkernel", "scePthreadRwlockInit"},
    {"BB+kb08Tl9A#libkernel", "scePthreadRwlockDestroy"},
    {"Ox9i0c7L5w0#libkernel", "scePthreadRwlockRdlock"},
    {"mqdNorrB+gI#libkernel", "scePthreadRwlockWrlock"},
    {"XD3mDeybCnk#libkernel", "scePthreadRwlockTryrdlock"},
    {"bIHoZCTomsI#libkernel", "scePthreadRwlockTrywrlock"},
    {"+L98PIbGttk#libkernel", "scePthreadRwlockUnlock"},
    {"iPtZRWICjrM#libkernel", "scePthreadRwlockTimedrdlock"},
    {"adh--6nIqTk#libkernel", "scePthreadRwlockTimedwrlock"},
    // Time of day.
    {"n88vx3C5nW8#libkernel", "gettimeofday"},
    // Semaphores.
    {"188x57JYp0g#libkernel", "sceKernelCreateSema"},
    {"Zxa0VhQVTsk#libkernel", "sceKernelWaitSema"},
    {"4czppHBiriw#libkernel", "sceKernelSignalSema"},
    {"12wOHk8ywb0#libkernel", "sceKernelPollSema"},
    {"4DM06U2BNEY#libkernel", "sceKernelCancelSema"},
    {"R1Jvn8bSCW8#libkernel", "sceKernelDeleteSema"},
    // The graphics driver's entry points, each under the library it is
    // registered with.
    {"b0xyllnVY-I#libSceGnmDriver", "sceGnmAddEqEvent"},
    {"b08AgtPlHPg#libSceGnmDriver", "sceGnmAreSubmitsAllowed"},
    {"ihxrbsoSKWc#libSceGnmDriver", "sceGnmBeginWorkload"},
    {"ffrNQOshows#libSceGnmDriver", "sceGnmComputeWaitOnAddress"},
    {"EJapNl2+pgU#libSceGnmDriver", "sceGnmComputeWaitSemaphore"},
    {"5udAm+6boVg#libSceGnmDriver", "sceGnmCreateWorkloadStream"},
    {"jwCEzr7uEP4#libSceGnmDriver", "sceGnmDebuggerGetAddressWatch"},
    {"PNf0G7gvFHQ#libSceGnmDriver", "sceGnmDebuggerHaltWavefront"},
    {"nO-tMnaxJiE#libSceGnmDriver", "sceGnmDebuggerReadGds"},
    {"t0HIQWnvK9E#libSceGnmDriver", "sceGnmDebuggerReadSqIndirectRegister"},
    {"HsLtF4jKe48#libSceGnmDriver", "sceGnmDebuggerResumeWavefront"},
    {"JRKSSV0YzwA#libSceGnmDriver", "sceGnmDebuggerResumeWavefrontCreation"},
    {"jpTMyYB8UBI#libSceGnmDriver", "sceGnmDebuggerSetAddressWatch"},
    {"MJG69Q7ti+s#libSceGnmDriver", "sceGnmDebuggerWriteGds"},
    {"PaFw9w6f808#libSceGnmDriver", "sceGnmDebuggerWriteSqIndirectRegister"},
    {"qpGITzPE+Zc#libSceGnmDriver", "sceGnmDebugHardwareStatus"},
    {"PVT+fuoS9gU#libSceGnmDriver", "sceGnmDeleteEqEvent"},
    {"UtObDRQiGbs#libSceGnmDriver", "sceGnmDestroyWorkloadStream"},
    {"bX5IbRvECXk#libSceGnmDriver", "sceGnmDingDong"},
    {"byXlqupd8cE#libSceGnmDriver", "sceGnmDingDongForWorkload"},
    {"HHo1BAljZO8#libSceGnmDriver", "sceGnmDisableMipStatsReport"},
    {"0BzLGljcwBo#libSceGnmDriver", "sceGnmDispatchDirect"},
    {"Z43vKp5k7r0#libSceGnmDriver", "sceGnmDispatchIndirect"},
    {"wED4ZXCFJT0#libSceGnmDriver", "sceGnmDispatchIndirectOnMec"},
    {"nF6bFRUBRAU#libSceGnmDriver", "sceGnmDispatchInitDefaultHardwareState"},
    {"HlTPoZ-oY7Y#libSceGnmDriver", "sceGnmDrawIndex"},
    {"GGsn7jMTxw4#libSceGnmDriver", "sceGnmDrawIndexAuto"},
    {"ED9-Fjr8Ta4#libSceGnmDriver", "sceGnmDrawIndexIndirect"},
    {"thbPcG7E7qk#libSceGnmDriver", "sceGnmDrawIndexIndirectCountMulti"},
    {"5q95ravnueg#libSceGnmDriver", "sceGnmDrawIndexIndirectMulti"},
    {"jHdPvIzlpKc#libSceGnmDriver", "sceGnmDrawIndexMultiInstanced"},
    {"oYM+YzfCm2Y#libSceGnmDriver", "sceGnmDrawIndexOffset"},
    {"4v+otIIdjqg#libSceGnmDriver", "sceGnmDrawIndirect"},
    {"cUCo8OvArrw#libSceGnmDriver", "sceGnmDrawIndirectCountMulti"},
    {"f5QQLp9rzGk#libSceGnmDriver", "sceGnmDrawIndirectMulti"},
    {"Idffwf3yh8s#libSceGnmDriver", "sceGnmDrawInitDefaultHardwareState"},
    {"QhnyReteJ1M#libSceGnmDriver", "sceGnmDrawInitDefaultHardwareState175"},
    {"0H2vBYbTLHI#libSceGnmDriver", "sceGnmDrawInitDefaultHardwareState200"},
    {"yb2cRhagD1I#libSceGnmDriver", "sceGnmDrawInitDefaultHardwareState350"},
    {"8lH54sfjfmU#libSceGnmDriver", "sceGnmDrawInitToDefaultContextState"},
    {"im2ZuItabu4#libSceGnmDriver", "sceGnmDrawInitToDefaultContextState400"},
    {"stDSYW2SBVM#libSceGnmDriver", "sceGnmDrawOpaqueAuto"},
    {"TLV4mswiZ4A#libSceGnmDriver", "sceGnmDriverCaptureInProgress"},
    {"ODEeJ1GfDtE#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterface"},
    {"4LSXsEKPTsE#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger"},
    {"MpncRjHNYRE#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForGpuException"},
    {"EwjWGcIOgeM#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes"},
    {"3EXdrVC7WFk#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForReplay"},
    {"P9iKqxAGeck#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration"},
    {"t-vIc5cTEzg#libSceGnmDriver", "sceGnmDriverInternalRetrieveGnmInterfaceForValidation"},
    {"BvvO8Up88Zc#libSceGnmDriver", "sceGnmDriverInternalVirtualQuery"},
    {"R6z1xM3pW-w#libSceGnmDriver", "sceGnmDriverTraceInProgress"},
    {"d88anrgNoKY#libSceGnmDriver", "sceGnmDriverTriggerCapture"},
    {"Fa3x75OOLRA#libSceGnmDriver", "sceGnmEndWorkload"},
    {"4Mv9OXypBG8#libSceGnmDriver", "sceGnmFindResourcesPublic"},
    {"iBt3Oe00Kvc#libSceGnmDriver", "sceGnmFlushGarlic"},
    {"GviyYfFQIkc#libSceGnmDriver", "sceGnmGetCoredumpAddress"},
    {"meiO-5ZCVIE#libSceGnmDriver", "sceGnmGetCoredumpMode"},
    {"O-7nHKgcNSQ#libSceGnmDriver", "sceGnmGetCoredumpProtectionFaultTimestamp"},
    {"bSJFzejYrJI#libSceGnmDriver", "sceGnmGetDbgGcHandle"},
    {"pd4C7da6sEg#libSceGnmDriver", "sceGnmGetDebugTimestamp"},
    {"UoYY0DWMC0U#libSceGnmDriver", "sceGnmGetEqEventType"},
    {"H7-fgvEutM0#libSceGnmDriver", "sceGnmGetEqTimeStamp"},
    {"oL4hGI1PMpw#libSceGnmDriver", "sceGnmGetGpuBlockStatus"},
    {"Fwvh++m9IQI#libSceGnmDriver", "sceGnmGetGpuCoreClockFrequency"},
    {"tZCSL5ulnB4#libSceGnmDriver", "sceGnmGetGpuInfoStatus"},
    {"iFirFzgYsvw#libSceGnmDriver", "sceGnmGetLastWaitedAddress"},
    {"KnldROUkWJY#libSceGnmDriver", "sceGnmGetNumTcaUnits"},
    {"FFVZcCu3zWU#libSceGnmDriver", "sceGnmGetOffChipTessellationBufferSize"},
    {"QJjPjlmPAL0#libSceGnmDriver", "sceGnmGetOwnerName"},
    {"dewXw5roLs0#libSceGnmDriver", "sceGnmGetPhysicalCounterFromVirtualized"},
    {"fzJdEihTFV4#libSceGnmDriver", "sceGnmGetProtectionFaultTimeStamp"},
    {"4PKnYXOhcx4#libSceGnmDriver", "sceGnmGetResourceBaseAddressAndSizeInBytes"},
    {"O0S96YnD04U#libSceGnmDriver", "sceGnmGetResourceName"},
    {"UBv7FkVfzcQ#libSceGnmDriver", "sceGnmGetResourceShaderGuid"},
    {"bdqdvIkLPIU#libSceGnmDriver", "sceGnmGetResourceType"},
    {"UoBuWAhKk7U#libSceGnmDriver", "sceGnmGetResourceUserData"},
    {"nEyFbYUloIM#libSceGnmDriver", "sceGnmGetShaderProgramBaseAddress"},
    {"k7iGTvDQPLQ#libSceGnmDriver", "sceGnmGetShaderStatus"},
    {"ln33zjBrfjk#libSceGnmDriver", "sceGnmGetTheTessellationFactorRingBufferBaseAddress"},
    {"QLdG7G-PBZo#libSceGnmDriver", "sceGnmGpuPaDebugEnter"},
    {"tVEdZe3wlbY#libSceGnmDriver", "sceGnmGpuPaDebugLeave"},
    {"NfvOrNzy6sk#libSceGnmDriver", "sceGnmInsertDingDongMarker"},
    {"7qZVNgEu+SY#libSceGnmDriver", "sceGnmInsertPopMarker"},
    {"aPIZJTXC+cU#libSceGnmDriver", "sceGnmInsertPushColorMarker"},
    {"W1Etj-jlW7Y#libSceGnmDriver", "sceGnmInsertPushMarker"},
    {"aj3L-iaFmyk#libSceGnmDriver", "sceGnmInsertSetColorMarker"},
    {"jiItzS6+22g#libSceGnmDriver", "sceGnmInsertSetMarker"},
    {"URDgJcXhQOs#libSceGnmDriver", "sceGnmInsertThreadTraceMarker"},
    {"1qXLHIpROPE#libSceGnmDriver", "sceGnmInsertWaitFlipDone"},
    {"HRyNHoAjb6E#libSceGnmDriver", "sceGnmIsCoredumpValid"},
    {"jg33rEKLfVs#libSceGnmDriver", "sceGnmIsUserPaEnabled"},
    {"26PM5Mzl8zc#libSceGnmDriver", "sceGnmLogicalCuIndexToPhysicalCuIndex"},
    {"RU74kek-N0c#libSceGnmDriver", "sceGnmLogicalCuMaskToPhysicalCuMask"},
    {"Kl0Z3LH07QI#libSceGnmDriver", "sceGnmLogicalTcaUnitToPhysical"},
    {"29oKvKXzEZo#libSceGnmDriver", "sceGnmMapComputeQueue"},
    {"A+uGq+3KFtQ#libSceGnmDriver", "sceGnmMapComputeQueueWithPriority"},
    {"+N+wrSYBLIw#libSceGnmDriver", "sceGnmPaDisableFlipCallbacks"},
    {"8WDA9RiXLaw#libSceGnmDriver", "sceGnmPaEnableFlipCallbacks"},
    {"tNuT48mApTc#libSceGnmDriver", "sceGnmPaHeartbeat"},
    {"6IMbpR7nTzA#libSceGnmDriver", "sceGnmQueryResourceRegistrationUserMemoryRequirements"},
    {"+rJnw2e9O+0#libSceGnmDriver", "sceGnmRaiseUserExceptionEvent"},
    {"9Mv61HaMhfA#libSceGnmDriver", "sceGnmRegisterGdsResource"},
    {"t7-VbMosbR4#libSceGnmDriver", "sceGnmRegisterGnmLiveCallbackConfig"},
    {"ZFqKFl23aMc#libSceGnmDriver", "sceGnmRegisterOwner"},
    {"nvEwfYAImTs#libSceGnmDriver", "sceGnmRegisterResource"},
    {"gObODli-OH8#libSceGnmDriver", "sceGnmRequestFlipAndSubmitDone"},
    {"6YRHhh5mHCs#libSceGnmDriver", "sceGnmRequestFlipAndSubmitDoneForWorkload"},
    {"f85orjx7qts#libSceGnmDriver", "sceGnmRequestMipStatsReportAndReset"},
    {"MYRtYhojKdA#libSceGnmDriver", "sceGnmResetVgtControl"},
    {"hS0MKPRdNr0#libSceGnmDriver", "sceGnmSdmaClose"},
    {"31G6PB2oRYQ#libSceGnmDriver", "sceGnmSdmaConstFill"},
    {"Lg2isla2XeQ#libSceGnmDriver", "sceGnmSdmaCopyLinear"},
    {"-Se2FY+UTsI#libSceGnmDriver", "sceGnmSdmaCopyTiled"},
    {"OlFgKnBsALE#libSceGnmDriver", "sceGnmSdmaCopyWindow"},
    {"LQQN0SwQv8c#libSceGnmDriver", "sceGnmSdmaFlush"},
    {"suUlSjWr7CE#libSceGnmDriver", "sceGnmSdmaGetMinCmdSize"},
    {"5AtqyMgO7fM#libSceGnmDriver", "sceGnmSdmaOpen"},
    {"KXltnCwEJHQ#libSceGnmDriver", "sceGnmSetCsShader"},
    {"Kx-h-nWQJ8A#libSceGnmDriver", "sceGnmSetCsShaderWithModifier"},
    {"X9Omw9dwv5M#libSceGnmDriver", "sceGnmSetEmbeddedPsShader"},
    {"+AFvOEXrKJk#libSceGnmDriver", "sceGnmSetEmbeddedVsShader"},
    {"FUHG8sQ3R58#libSceGnmDriver", "sceGnmSetEsShader"},
    {"jtkqXpAOY6w#libSceGnmDriver", "sceGnmSetGsRingSizes"},
    {"UJwNuMBcUAk#libSceGnmDriver", "sceGnmSetGsShader"},
    {"VJNjFtqiF5w#libSceGnmDriver", "sceGnmSetHsShader"},
    {"vckdzbQ46SI#libSceGnmDriver", "sceGnmSetLsShader"},
    {"bQVd5YzCal0#libSceGnmDriver", "sceGnmSetPsShader"},
    {"5uFKckiJYRM#libSceGnmDriver", "sceGnmSetPsShader350"},
    {"q-qhDxP67Hg#libSceGnmDriver", "sceGnmSetResourceRegistrationUserMemory"},
    {"K3BKBBYKUSE#libSceGnmDriver", "sceGnmSetResourceUserData"},
    {"0O3xxFaiObw#libSceGnmDriver", "sceGnmSetSpiEnableSqCounters"},
    {"lN7Gk-p9u78#libSceGnmDriver", "sceGnmSetSpiEnableSqCountersForUnitInstance"},
    {"+xuDhxlWRPg#libSceGnmDriver", "sceGnmSetupMipStatsReport"},
    {"cFCp0NX8wf0#libSceGnmDriver", "sceGnmSetVgtControl"},
    {"gAhCn6UiU4Y#libSceGnmDriver", "sceGnmSetVsShader"},
    {"y+iI2lkX+qI#libSceGnmDriver", "sceGnmSetWaveLimitMultiplier"},
    {"XiyzNZ9J4nQ#libSceGnmDriver", "sceGnmSetWaveLimitMultipliers"},
    {"kkn+iy-mhyg#libSceGnmDriver", "sceGnmSpmEndSpm"},
    {"aqhuK2Mj4X4#libSceGnmDriver", "sceGnmSpmInit"},
    {"KHpZ9hJo1c0#libSceGnmDriver", "sceGnmSpmInit2"},
    {"QEsMC+M3yjE#libSceGnmDriver", "sceGnmSpmSetDelay"},
    {"hljMAxTLNF0#libSceGnmDriver", "sceGnmSpmSetMuxRam"},
    {"bioGsp74SLM#libSceGnmDriver", "sceGnmSpmSetMuxRam2"},
    {"cMWWYeqQQlM#libSceGnmDriver", "sceGnmSpmSetSelectCounter"},
    {"-zJi8Vb4Du4#libSceGnmDriver", "sceGnmSpmSetSpmSelects"},
    {"xTsOqp-1bE4#libSceGnmDriver", "sceGnmSpmSetSpmSelects2"},
    {"AmmYLcJGTl0#libSceGnmDriver", "sceGnmSpmStartSpm"},
    {"UHDiSFDxNao#libSceGnmDriver", "sceGnmSqttFini"},
    {"a3tLC56vwug#libSceGnmDriver", "sceGnmSqttFinishTrace"},
    {"L-owl1dSKKg#libSceGnmDriver", "sceGnmSqttGetBcInfo"},
    {"LQtzqghKQm4#libSceGnmDriver", "sceGnmSqttGetGpuClocks"},
    {"wYN5mmv6Ya8#libSceGnmDriver", "sceGnmSqttGetHiWater"},
    {"9X4SkENMS0M#libSceGnmDriver", "sceGnmSqttGetStatus"},
    {"lbMccQM2iqc#libSceGnmDriver", "sceGnmSqttGetTraceCounter"},
    {"DYAC6JUeZvM#libSceGnmDriver", "sceGnmSqttGetTraceWptr"},
    {"pS2tjBxzJr4#libSceGnmDriver", "sceGnmSqttGetWrapCounts"},
    {"rXV8az6X+fM#libSceGnmDriver", "sceGnmSqttGetWrapCounts2"},
    {"ARS+TNLopyk#libSceGnmDriver", "sceGnmSqttGetWritebackLabels"},
    {"X6yCBYPP7HA#libSceGnmDriver", "sceGnmSqttInit"},
    {"2IJhUyK8moE#libSceGnmDriver", "sceGnmSqttSelectMode"},
    {"QA5h6Gh3r60#libSceGnmDriver", "sceGnmSqttSelectTarget"},
    {"F5XJY1XHa3Y#libSceGnmDriver", "sceGnmSqttSelectTokens"},
    {"wJtaTpNZfH4#libSceGnmDriver", "sceGnmSqttSetCuPerfMask"},
    {"kY4dsQh+SH4#libSceGnmDriver", "sceGnmSqttSetDceEventWrite"},
    {"7XRH1CIfNpI#libSceGnmDriver", "sceGnmSqttSetHiWater"},
    {"05YzC2r3hHo#libSceGnmDriver", "sceGnmSqttSetTraceBuffer2"},
    {"ASUric-2EnI#libSceGnmDriver", "sceGnmSqttSetTraceBuffers"},
    {"gPxYzPp2wlo#libSceGnmDriver", "sceGnmSqttSetUserData"},
    {"d-YcZX7SIQA#libSceGnmDriver", "sceGnmSqttSetUserdataTimer"},
    {"ru8cb4he6O8#libSceGnmDriver", "sceGnmSqttStartTrace"},
    {"gVuGo1nBnG8#libSceGnmDriver", "sceGnmSqttStopTrace"},
    {"OpyolX6RwS0#libSceGnmDriver", "sceGnmSqttSwitchTraceBuffer"},
    {"dl5u5eGBgNk#libSceGnmDriver", "sceGnmSqttSwitchTraceBuffer2"},
    {"QLzOwOF0t+A#libSceGnmDriver", "sceGnmSqttWaitForEvent"},
    {"xbxNatawohc#libSceGnmDriver", "sceGnmSubmitAndFlipCommandBuffers"},
    {"Ga6r7H6Y0RI#libSceGnmDriver", "sceGnmSubmitAndFlipCommandBuffersForWorkload"},
    {"zwY0YV91TTI#libSceGnmDriver", "sceGnmSubmitCommandBuffers"},
    {"jRcI8VcgTz4#libSceGnmDriver", "sceGnmSubmitCommandBuffersForWorkload"},
    {"yvZ73uQUqrk#libSceGnmDriver", "sceGnmSubmitDone"},
    {"ArSg-TGinhk#libSceGnmDriver", "sceGnmUnmapComputeQueue"},
    {"yhFCnaz5daw#libSceGnmDriver", "sceGnmUnregisterAllResourcesForOwner"},
    {"fhKwCVVj9nk#libSceGnmDriver", "sceGnmUnregisterOwnerAndResources"},
    {"k8EXkhIP+lM#libSceGnmDriver", "sceGnmUnregisterResource"},
    {"nLM2i2+65hA#libSceGnmDriver", "sceGnmUpdateGsShader"},
    {"GNlx+y7xPdE#libSceGnmDriver", "sceGnmUpdateHsShader"},
    {"4MgRw-bVNQU#libSceGnmDriver", "sceGnmUpdatePsShader"},
    {"mLVL7N7BVBg#libSceGnmDriver", "sceGnmUpdatePsShader350"},
    {"V31V01UiScY#libSceGnmDriver", "sceGnmUpdateVsShader"},
    {"iCO804ZgzdA#libSceGnmDriver", "sceGnmValidateCommandBuffers"},
    {"SXw4dZEkgpA#libSceGnmDriver", "sceGnmValidateDisableDiagnostics"},
    {"BgM3t3LvcNk#libSceGnmDriver", "sceGnmValidateDisableDiagnostics2"},
    {"qGP74T5OWJc#libSceGnmDriver", "sceGnmValidateDispatchCommandBuffers"},
    {"hsZPf1lON7E#libSceGnmDriver", "sceGnmValidateDrawCommandBuffers"},
    {"RX7XCNSaL6I#libSceGnmDriver", "sceGnmValidateGetDiagnosticInfo"},
    {"5SHGNwLXBV4#libSceGnmDriver", "sceGnmValidateGetDiagnostics"},
    {"HzMN7ANqYEc#libSceGnmDriver", "sceGnmValidateGetVersion"},
    {"rTIV11nMQuM#libSceGnmDriver", "sceGnmValidateOnSubmitEnabled"},
    {"MBMa6EFu4Ko#libSceGnmDriver", "sceGnmValidateResetState"},
    {"Q7t4VEYLafI#libSceGnmDriver", "sceGnmValidationRegisterMemoryCheckCallback"},
    {"xeTLfxVIQO4#libSceGnmDriver", "sceRazorCaptureCommandBuffersOnlyImmediate"},
    {"9thMn+uB1is#libSceGnmDriver", "sceRazorCaptureCommandBuffersOnlySinceLastFlip"},
    {"u9YKpRRHe-M#libSceGnmDriver", "sceRazorCaptureImmediate"},
    {"4UFagYlfuAM#libSceGnmDriver", "sceRazorCaptureSinceLastFlip"},
    {"f33OrruQYbM#libSceGnmDriver", "sceRazorIsLoaded"},
    {"dqPBvjFVpTA#libSceGnmDebugModuleReset", "sceGnmDebugModuleReset"},
    {"RNPAItiMLIg#libSceGnmDebugReset", "sceGnmDebugReset"},
    {"pF1HQjbmQJ0#libSceGnmDriverCompat", "sceGnmDrawInitToDefaultContextStateInternalCommand"},
    {"jajhf-Gi3AI#libSceGnmDriverCompat", "sceGnmDrawInitToDefaultContextStateInternalSize"},
    {"vbcR4Ken6AA#libSceGnmDriverResourceRegistration", "sceGnmFindResources"},
    {"eLQbNsKeTkU#libSceGnmDriverResourceRegistration", "sceGnmGetResourceRegistrationBuffers"},
    {"j6mSQs3UgaY#libSceGnmDriverResourceRegistration", "sceGnmRegisterOwnerForSystem"},
    {"Fwvh++m9IQI#libSceGnmGetGpuCoreClockFrequency", "sceGnmGetGpuCoreClockFrequency"},
    // The video-out library.
    {"SbU3dwp80lQ#libSceVideoOut", "sceVideoOutGetFlipStatus"},
    {"U46NwOiJpys#libSceVideoOut", "sceVideoOutSubmitFlip"},
    {"w3BY+tAEiQY#libSceVideoOut", "sceVideoOutRegisterBuffers"},
    {"HXzjK9yI30k#libSceVideoOut", "sceVideoOutAddFlipEvent"},
    {"Xru92wHJRmg#libSceVideoOut", "sceVideoOutAddVblankEvent"},
    {"CBiu4mCE1DA#libSceVideoOut", "sceVideoOutSetFlipRate"},
    {"i6-sR91Wt-4#libSceVideoOut", "sceVideoOutSetBufferAttribute"},
    {"6kPnj51T62Y#libSceVideoOut", "sceVideoOutGetResolutionStatus"},
    {"Up36PTk687E#libSceVideoOut", "sceVideoOutOpen"},
    {"zgXifHT9ErY#libSceVideoOut", "sceVideoOutIsFlipPending"},
    {"N5KDtkIjjJ4#libSceVideoOut", "sceVideoOutUnregisterBuffers"},
    {"OcQybQejHEY#libSceVideoOut", "sceVideoOutGetBufferLabelAddress"},
    {"uquVH4-Du78#libSceVideoOut", "sceVideoOutClose"},
    {"1FZBKy8HeNU#libSceVideoOut", "sceVideoOutGetVblankStatus"},
    {"kGVLc3htQE8#libSceVideoOut", "sceVideoOutGetDeviceCapabilityInfo_"},
    {"j6RaAUlaLv0#libSceVideoOut", "sceVideoOutWaitVblank"},
    {"U2JJtSqNKZI#libSceVideoOut", "sceVideoOutGetEventId"},
    {"rWUTcKdkUzQ#libSceVideoOut", "sceVideoOutGetEventData"},
    {"Mt4QHHkxkOc#libSceVideoOut", "sceVideoOutGetEventCount"},
    {"DYhhWbJSeRg#libSceVideoOut", "sceVideoOutColorSettingsSetGamma_"},
    {"pv9CI5VC+R0#libSceVideoOut", "sceVideoOutAdjustColor_"},
    {"-Ozn0F1AFRg#libSceVideoOut", "sceVideoOutDeleteFlipEvent"},
    {"oNOQn3knW6s#libSceVideoOut", "sceVideoOutDeleteVblankEvent"},
    {"pjkDsgxli6c#libSceVideoOut", "sceVideoOutModeSetAny_"},
    {"N1bEoJ4SRw4#libSceVideoOut", "sceVideoOutConfigureOutputMode_"},
    {"MTxxrOCeSig#libSceVideoOut", "sceVideoOutSetWindowModeMargins"},
    {"IOdgHlCGU-k#libSceVideoOut", "sceVideoOutSubmitChangeBufferAttribute"},
    // The kernel event queues; kqueue and kevent are registered under
    // libScePosix, which the binding looks up as libkernel.
    {"nh2IFMgKTv8#libkernel", "kqueue"},
    {"RW-GEfpnsqg#libkernel", "kevent"},
    {"D0OdFMjp46I#libkernel", "sceKernelCreateEqueue"},
    {"jpFjmgAC5AE#libkernel", "sceKernelDeleteEqueue"},
    {"fzyMKs9kim0#libkernel", "sceKernelWaitEqueue"},
    {"vz+pg2zdopI#libkernel", "sceKernelGetEventUserData"},
    {"4R6-OvI2cEA#libkernel", "sceKernelAddUserEvent"},
    {"WDszmSbWuDk#libkernel", "sceKernelAddUserEventEdge"},
    {"R74tt43xP6k#libkernel", "sceKernelAddHRTimerEvent"},
    {"J+LF6LwObXU#libkernel", "sceKernelDeleteHRTimerEvent"},
    {"57ZK+ODEXWY#libkernel", "sceKernelAddTimerEvent"},
    {"YWQFUyXIVdU#libkernel", "sceKernelDeleteTimerEvent"},
    {"F6e0kwo4cnk#libkernel", "sceKernelTriggerUserEvent"},
    {"LJDwdSNTnDg#libkernel", "sceKernelDeleteUserEvent"},
    {"mJ7aghmgvfc#libkernel", "sceKernelGetEventId"},
    {"23CPPI1tyBY#libkernel", "sceKernelGetEventFilter"},
    {"kwGyyjohI50#libkernel", "sceKernelGetEventData"},
    // The media player.
    {"KMcEa+rHsIo#libSceAvPlayer", "sceAvPlayerAddSource"},
    {"x8uvuFOPZhU#libSceAvPlayer", "sceAvPlayerAddSourceEx"},
    {"buMCiJftcfw#libSceAvPlayer", "sceAvPlayerChangeStream"},
    {"NkJwDzKmIlw#libSceAvPlayer", "sceAvPlayerClose"},
    {"wwM99gjFf1Y#libSceAvPlayer", "sceAvPlayerCurrentTime"},
    {"BOVKAzRmuTQ#libSceAvPlayer", "sceAvPlayerDisableStream"},
    {"ODJK2sn9w4A#libSceAvPlayer", "sceAvPlayerEnableStream"},
    {"Wnp1OVcrZgk#libSceAvPlayer", "sceAvPlayerGetAudioData"},
    {"d8FcbzfAdQw#libSceAvPlayer", "sceAvPlayerGetStreamInfo"},
    {"o3+RWnHViSg#libSceAvPlayer", "sceAvPlayerGetVideoData"},
    {"JdksQu8pNdQ#libSceAvPlayer", "sceAvPlayerGetVideoDataEx"},
    {"aS66RI0gGgo#libSceAvPlayer", "sceAvPlayerInit"},
    {"o9eWRkSL+M4#libSceAvPlayer", "sceAvPlayerInitEx"},
    {"UbQoYawOsfY#libSceAvPlayer", "sceAvPlayerIsActive"},
    {"XC9wM+xULz8#libSceAvPlayer", "sceAvPlayerJumpToTime"},
    {"9y5v+fGN4Wk#libSceAvPlayer", "sceAvPlayerPause"},
    {"HD1YKVU26-M#libSceAvPlayer", "sceAvPlayerPostInit"},
    {"w5moABNwnRY#libSceAvPlayer", "sceAvPlayerResume"},
    {"k-q+xOxdc3E#libSceAvPlayer", "sceAvPlayerSetAvSyncMode"},
    {"eBTreZ84JFY#libSceAvPlayer", "sceAvPlayerSetLogCallback"},
    {"OVths0xGfho#libSceAvPlayer", "sceAvPlayerSetLooping"},
    {"av8Z++94rs0#libSceAvPlayer", "sceAvPlayerSetTrickSpeed"},
    {"ET4Gr-Uu07s#libSceAvPlayer", "sceAvPlayerStart"},
    {"ZC17w3vB5Lo#libSceAvPlayer", "sceAvPlayerStop"},
    {"hdTyRzCXQeQ#libSceAvPlayer", "sceAvPlayerStreamCount"},
    {"yN7Jhuv8g24#libSceAvPlayer", "sceAvPlayerVprintf"},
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
