/* What the sample game imports from the console's libraries, what its own
   libc module (libc.c) provides to the rest of the game, and the variants it
   is built in. */
#pragma once

/* Build variants, chosen with -DSAMPLE_SCENARIO=SCENARIO_...: each runs the
   same checks, then ends its own way (scenarios.c, libc.c). */
#define SCENARIO_NORMAL 0    /* returns 0; holds a call of an unbound import it never makes */
#define SCENARIO_EXIT7 1     /* exit handlers of two modules, __cxa_finalize, then exit(7) */
#define SCENARIO_TRAP 2      /* calls the unbound import from the game's code */
#define SCENARIO_TRAP_INIT 3 /* calls it from the libc module's initialiser */
#define SCENARIO_INIT3 4     /* the libc module's initialiser returns 3 */
#define SCENARIO_GUARD 5     /* re-enters the initialiser of a function-local static */
#define SCENARIO_INT3 6      /* executes int3 at sample_int3_site */
#define SCENARIO_UD2 7       /* executes ud2 at sample_ud2_site */
#define SCENARIO_NO_DATA 8   /* reads the unbound data import sceSampleNoData at sample_no_data_site */
#define SCENARIO_SPIN 9      /* spins at sample_spin_site for ever */
#define SCENARIO_SLEEP 10    /* sleeps 2 s in the nanosleep system call, then returns 0 */
/* The kernel-service scenarios (services.c): each prints what it saw as
   "sample: ..." lines and returns 0, or prints "sample: FAIL <what> 0x..."
   and returns 100 + CHECK_SCENARIO. */
#define SCENARIO_THREADS 11 /* threads with attributes, TCB and TLS checks, a nested exit, joins */
#define SCENARIO_MEMORY 12  /* direct and flexible memory: map, protect, query, write, unmap */
#define SCENARIO_TIME 13    /* a kernel sleep measured on the process clock */
#define SCENARIO_SYNC 14    /* producer and consumer threads over a mutex, a condvar and a semaphore */
#define SCENARIO_FILES 15   /* opens, reads, lists and writes files under /app0 and /data */
#define SCENARIO_MAIN_EXIT 16 /* scePthreadExit on the main thread, which stops the process */
/* The instruction-set scenarios (isa.c, isa_routines.S): each prints a line per group
   of instructions and returns 0, or prints "sample: FAIL ..." and returns
   100 + CHECK_SCENARIO. */
#define SCENARIO_ISA 17      /* MOVBE, LZCNT and BMI1 in every width and form; the reciprocal approximations */
#define SCENARIO_ISA_F16C 18 /* the F16C conversions */
#define SCENARIO_PATCHES 19  /* the shapes of the start-up patches (patches.c), and what they change */
#define SCENARIO_BAD_ARGUMENTS 20 /* bad out-pointers, a busy condvar destroy, a foreign normal-mutex unlock */
/* The system-library scenarios (services.c), ending as the kernel-service ones. */
#define SCENARIO_SAVEDATA 21     /* signs in, reads its user name, creates, writes, lists, reads back and deletes a save */
#define SCENARIO_SYSTEM_PARAM 22 /* asks for a system parameter the runtime does not support */
#define SCENARIO_PAD 23          /* opens its pad, reads a state, asks for rumble and closes it (pad.c) */
#define SCENARIO_VIDEODEC 24     /* decodes a short H.264 stream of its own into NV12 pictures (videodec.c) */
#define SCENARIO_AUDIO 25        /* opens an audio port and plays a second of a tone (audio.c) */
#define SCENARIO_FONT 26         /* draws a line of text from the system font set into 8- and 32-bit surfaces (fonts.c) */
#define SCENARIO_AJM 27          /* decodes MP3 frames through an audio-decoding batch (ajm.c) */
#define SCENARIO_NGS2 28         /* renders a mixer voice into its memory and plays it (ngs2.c) */
#define SCENARIO_DIALOGS 29      /* answers a message dialog and unlocks trophies (dialogs.c) */
#define SCENARIO_ONLINE 30       /* meets another copy in one room and exchanges match data (online.c) */
#define SCENARIO_GRAPHICS 31     /* draws its picture through the graphics driver and flips it 120 times (graphics.c) */
#define SCENARIO_GRAPHICS_LONG 32 /* the same, flipping for at least 8 s: a window of the frame statistics (graphics.c) */
#define SCENARIO_SCENE 33 /* draws 60 frames in the shape of a console game's deferred renderer (graphics.c) */
/* The hostile scenarios (hostile.c): a bad call, then good work that must
   land; they end as the kernel-service ones. */
#define SCENARIO_HOSTILE_DCB 34     /* command buffers at an unmapped address */
#define SCENARIO_HOSTILE_COMPUTE 35 /* a compute ring and a read pointer at unmapped addresses */
#define SCENARIO_HOSTILE_FLIP 36    /* submit-and-flips whose flip requests are skipped */
#define SCENARIO_HOSTILE_PACKETS 37 /* garbage and unknown packets in a DCB and a compute ring */
#define SCENARIO_HOSTILE_MODE 38    /* an output-mode record of a size far beyond its own */
#define SCENARIO_GRAPHICS_HOLD 39 /* the graphics frames, then a message without buttons over a 9 s hold (graphics.c) */
/* The scenarios that draw the graphics scenario's picture. */
#define SAMPLE_DRAWS_PICTURE                                                                                  \
    (SAMPLE_SCENARIO == SCENARIO_GRAPHICS || SAMPLE_SCENARIO == SCENARIO_GRAPHICS_LONG ||                     \
     SAMPLE_SCENARIO == SCENARIO_GRAPHICS_HOLD)
#ifndef SAMPLE_SCENARIO
#define SAMPLE_SCENARIO SCENARIO_NORMAL
#endif

/* What an instruction-set routine's destination register holds before the
   instruction (isa_routines.S). */
#define ISA_DEST_FILL 0xa5a4a3a2a1a0a9a8

/* The rest is C (isa_routines.S includes the lines above). */
#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

/* The first argument of each call of the unbound import, for the trap report. */
#define SAMPLE_TRAP_ARGUMENT 0x7e57ca11u
#define SAMPLE_TRAP_INIT_ARGUMENT 0x1417ca11u
/* What the spinning game keeps in rdi, for the thread dump. */
#define SAMPLE_SPIN_MARKER 0x5a17c0de

/* The game returns 0, or 100 + the number of the first check that failed. */
enum check {
    CHECK_ARGUMENTS = 1, /* argument block {1, "/app0/eboot.bin", null} */
    CHECK_EXIT_HANDLER,  /* atexit(exit_fn) */
    CHECK_MEMSET,
    CHECK_MEMCPY,
    CHECK_MEMMOVE,
    CHECK_MEMCMP,
    CHECK_STRLEN,
    CHECK_ATEXIT,         /* atexit and __cxa_atexit accept handlers */
    CHECK_GUARD,          /* the canary's lowest byte is 0, and reads through addends agree */
    CHECK_POINTERS,       /* relocated pointer table */
    CHECK_STATIC,         /* a function-local static is built once, its guard then reads done */
    CHECK_PROCPARAM,      /* native mode: sceKernelGetProcParam gives our block */
    CHECK_MODULE_TLS,     /* native mode: __tls_get_addr serves the libc module's block */
    CHECK_NATIVE_BINDING, /* native mode: sceSampleGetAnswer reaches libc_get_answer */
    CHECK_SCENARIO,       /* the scenario's own end did not stop the game */
};

/* A scenario's check: on failure it prints "sample: FAIL <what> 0x<value>"
   and the scenario returns FAILED. */
#define FAILED (100 + CHECK_SCENARIO)
#define EXPECT(condition, what, value)               \
    do {                                             \
        if (!(condition)) {                          \
            sample_say_hex("sample: FAIL " what " ", \
                           (uint64_t)(value));       \
            return FAILED;                           \
        }                                            \
    } while (0)

/* Hides a value from the optimiser, so that the memory behind it is read and
   a branch on it stays. */
#define LAUNDER(p) __asm__("" : "+r"(p))

/* libc */
void* memset(void* dst, int value, size_t size);
void* memcpy(void* dst, const void* src, size_t size);
void* memmove(void* dst, const void* src, size_t size);
int memcmp(const void* a, const void* b, size_t size);
size_t strlen(const char* text);
int atexit(void (*handler)(void));
int __cxa_atexit(void (*handler)(void*), void* arg, void* module_handle);
_Noreturn void exit(int status);
void __cxa_finalize(void* module_handle);
void _init_env(void);
/* The guard is 64 bits; its first byte is non-zero once the object is built. */
int __cxa_guard_acquire(uint64_t* guard);
void __cxa_guard_release(uint64_t* guard);

/* libkernel */
extern uint64_t __stack_chk_guard;
_Noreturn void __stack_chk_fail(void);
struct tls_index {
    uint64_t module_id;
    uint64_t offset;
};
void* __tls_get_addr(const struct tls_index* index);
void* sceKernelGetProcParam(void);

/* libkernel: threads. Handles are opaque; an attribute handle is passed by
   the address of the variable that holds it. */
int scePthreadAttrInit(void** attr);
int scePthreadAttrDestroy(void** attr);
int scePthreadAttrSetstacksize(void** attr, size_t size);
int scePthreadAttrSetdetachstate(void** attr, int state);
int scePthreadAttrSetschedparam(void** attr, const int* priority);
int scePthreadCreate(void** thread, void* const* attr, void* (*entry)(void*), void* argument, const char* name);
int scePthreadJoin(void* thread, void** result);
_Noreturn void scePthreadExit(void* result);
void* scePthreadSelf(void);
int pthread_join(void* thread, void** result);

/* libkernel: memory. Addresses are in and out through the pointer. */
struct sample_virtual_query {
    uint64_t start, end, offset;
    uint32_t protection, memory_type, flags;
    char name[32];
    uint32_t pad;
};
int sceKernelAllocateDirectMemory(int64_t search_start, int64_t search_end, size_t length, size_t alignment,
                                  int memory_type, int64_t* offset);
int sceKernelMapDirectMemory(void** address, size_t length, int protection, int flags, int64_t offset,
                             size_t alignment);
int sceKernelReleaseDirectMemory(int64_t offset, size_t length);
int sceKernelMapFlexibleMemory(void** address, size_t length, int protection, int flags);
int sceKernelMunmap(void* address, size_t length);
int sceKernelMprotect(const void* address, size_t length, int protection);
int sceKernelQueryMemoryProtection(void* address, void** start, void** end, int* protection);
int sceKernelVirtualQuery(const void* address, int flags, struct sample_virtual_query* info, size_t size);

/* libkernel: time. */
struct sample_timespec {
    int64_t seconds;
    int64_t nanoseconds;
};
uint64_t sceKernelGetProcessTime(void); /* microseconds */
uint64_t sceKernelReadTsc(void);
uint64_t sceKernelGetTscFrequency(void);
int sceKernelUsleep(uint32_t microseconds);
int sceKernelClockGettime(int clock, struct sample_timespec* out);
struct sample_timeval {
    int64_t seconds;
    int64_t microseconds;
};
int sceKernelGettimeofday(struct sample_timeval* out);

/* libkernel: mutexes, condition variables, semaphores. A mutex or condvar is
   a 64-bit word the game owns. */
int scePthreadMutexInit(uint64_t* mutex, void* const* attr, const char* name);
int scePthreadMutexDestroy(uint64_t* mutex);
int scePthreadMutexLock(uint64_t* mutex);
int scePthreadMutexUnlock(uint64_t* mutex);
int scePthreadCondInit(uint64_t* cond, void* const* attr, const char* name);
int scePthreadCondDestroy(uint64_t* cond);
int scePthreadCondWait(uint64_t* cond, uint64_t* mutex);
int scePthreadCondSignal(uint64_t* cond);
int sceKernelCreateSema(uint32_t* id, const char* name, uint32_t attribute, int initial, int maximum,
                        const void* options);
int sceKernelWaitSema(uint32_t id, int need, uint32_t* timeout);
int sceKernelSignalSema(uint32_t id, int count);
int sceKernelDeleteSema(uint32_t id);
int sceKernelCreateEventFlag(uint64_t* id, const char* name, uint32_t attribute, uint64_t pattern,
                             const void* options);
int scePthreadMutexattrInit(void** attr);
int scePthreadMutexattrSettype(void** attr, int type);
int scePthreadMutexattrDestroy(void** attr);
/* A batch entry of sceKernelBatchMap: 32 bytes. */
struct sample_batch_entry {
    uint64_t start, offset, length;
    uint8_t protection;
    int8_t memory_type;
    uint16_t reserved;
    uint32_t operation;
};
int sceKernelBatchMap(struct sample_batch_entry* entries, int count, int* processed);

/* libkernel: files. Results are a descriptor or count, or an SCE code. */
int sceKernelOpen(const char* path, int flags, int mode);
int sceKernelClose(int descriptor);
int64_t sceKernelRead(int descriptor, void* buffer, size_t size);
int64_t sceKernelWrite(int descriptor, const void* buffer, size_t size);
int sceKernelFstat(int descriptor, void* stat); /* 120 bytes, the size at byte 72 */
int sceKernelGetdirentries(int descriptor, void* buffer, int size, int64_t* base);
int sceKernelStat(const char* path, void* stat);
int sceKernelRename(const char* from, const char* to);

/* libSceUserService, libSceSystemService, libScePlayGo. */
struct sample_user_event {
    uint32_t type; /* 0: login */
    int32_t user_id;
};
int sceUserServiceInitialize(const void* params);
int sceUserServiceGetInitialUser(int32_t* user_id);
int sceUserServiceGetUserName(int32_t user_id, char* buffer, size_t size);
int sceUserServiceGetEvent(struct sample_user_event* event);
int sceSystemServiceParamGetInt(int parameter, int32_t* value);
int scePlayGoInitialize(const void* params);
int scePlayGoOpen(uint32_t* handle, const void* params);
int scePlayGoGetChunkId(uint32_t handle, uint16_t* list, uint32_t capacity, uint32_t* count);
int scePlayGoGetLocus(uint32_t handle, const uint16_t* ids, uint32_t count, uint8_t* loci);

/* libSceSaveData: the console's records, offsets as the library reads them. */
struct sample_save_mount {
    int32_t user_id;
    uint32_t reserved0;
    const char* title_id; /* null: the game's own */
    const char* name;
    uint64_t reserved1[2];
    uint32_t mode; /* byte 40: 0x1 read-only, 0x4 create new, 0x20 create if missing */
    uint32_t reserved2[5];
};
_Static_assert(offsetof(struct sample_save_mount, mode) == 40, "mount mode");
struct sample_save_mount2 {
    int32_t user_id;
    uint32_t reserved0;
    const char* name;
    uint64_t blocks;
    uint32_t mode; /* byte 24 */
    uint32_t reserved1[9];
};
_Static_assert(offsetof(struct sample_save_mount2, mode) == 24, "mount2 mode");
struct sample_save_mount_result {
    char mount_point[16];
    uint64_t blocks;
    uint32_t reserved;
    uint32_t status; /* byte 28: 1 created */
    uint8_t reserved1[32];
};
_Static_assert(sizeof(struct sample_save_mount_result) == 64, "mount result");
struct sample_save_delete {
    int32_t user_id;
    uint32_t reserved0;
    const char* title_id;
    const char* name;
    uint64_t reserved1[4];
};
struct sample_save_search {
    int32_t user_id;
    uint32_t reserved0;
    const char* title_id;
    const char* pattern;
    uint32_t key;   /* byte 24: 0 name, 1 user parameter, 3 time */
    uint32_t order; /* 0 ascending */
    uint64_t reserved1[4];
};
struct sample_save_search_result {
    uint32_t hits;
    uint32_t reserved0;
    char (*names)[32];
    uint32_t capacity; /* byte 16 */
    uint32_t set;
    uint8_t* params; /* 1328-byte records */
    uint8_t* infos;  /* 48-byte records */
    uint64_t reserved1[4];
};
_Static_assert(offsetof(struct sample_save_search_result, infos) == 32, "search result");
int sceSaveDataInitialize3(const void* params);
int sceSaveDataTerminate(void);
int sceSaveDataMount(const struct sample_save_mount* request, struct sample_save_mount_result* result);
int sceSaveDataMount2(const struct sample_save_mount2* request, struct sample_save_mount_result* result);
int sceSaveDataUmount(const char* mount_point);
int sceSaveDataSetParam(const char* mount_point, uint32_t type, const void* source, size_t size);
int sceSaveDataDelete(const struct sample_save_delete* request);
int sceSaveDataDirNameSearch(const struct sample_save_search* condition, struct sample_save_search_result* result);
int sceSaveDataSetupSaveDataMemory(int32_t user_id, size_t size, const void* param);
int sceSaveDataGetSaveDataMemory(int32_t user_id, void* buffer, size_t size, int64_t offset);
int sceSaveDataSetSaveDataMemory(int32_t user_id, const void* buffer, size_t size, int64_t offset);

/* libScePad: the console's records, offsets as the library writes them. */
struct sample_pad_state {
    uint32_t buttons;
    uint8_t lx, ly, rx, ry, l2, r2;
    uint8_t reserved0[2];
    float orientation[4];
    float motion[6];
    uint8_t touch_count;
    uint8_t reserved1[7];
    uint8_t touch[16];
    uint8_t connected; /* byte 76 */
    uint8_t reserved2[3];
    uint64_t timestamp_us; /* byte 80 */
    uint8_t extension[16];
    uint8_t connection_count; /* byte 104 */
    uint8_t reserved3[15];
};
_Static_assert(sizeof(struct sample_pad_state) == 120, "pad state");
_Static_assert(offsetof(struct sample_pad_state, connected) == 76, "pad connected");
struct sample_pad_info {
    float touch_density;
    uint16_t touch_width, touch_height;
    uint8_t dead_zones[2];
    uint8_t connection_type, connection_count, connected;
    uint8_t reserved[15];
};
_Static_assert(sizeof(struct sample_pad_info) == 28, "pad information");
int scePadInit(void);
int scePadOpen(int32_t user_id, int32_t port_type, int32_t index, const void* parameter);
int scePadClose(int32_t handle);
int scePadReadState(int32_t handle, struct sample_pad_state* state);
int scePadRead(int32_t handle, struct sample_pad_state* states, int32_t count);
int scePadGetControllerInformation(int32_t handle, struct sample_pad_info* info);
int scePadSetVibration(int32_t handle, const uint8_t* motors);
int scePadSetLightBar(int32_t handle, const uint8_t* colour);
int scePadSetMotionSensorState(int32_t handle, int enable);
/* The pad scenario of this build (pad.c); 0 when it passed. */
int scenario_pad(void);
/* libSceAudioOut. Ports take frames of 48 kHz samples; a handle or an error. */
struct sample_audio_port_state {
    uint16_t output;
    uint8_t channel;
    uint8_t reserved0;
    int16_t volume;
    uint8_t reserved1[26];
};
_Static_assert(sizeof(struct sample_audio_port_state) == 32, "audio port state");
int sceAudioOutInit(void);
int sceAudioOutOpen(int32_t user_id, int32_t type, int32_t index, uint32_t frames, uint32_t rate, uint32_t parameter);
int sceAudioOutClose(int32_t handle);
int sceAudioOutOutput(int32_t handle, const void* data);
int sceAudioOutSetVolume(int32_t handle, int32_t flags, const int32_t* values);
int sceAudioOutGetPortState(int32_t handle, struct sample_audio_port_state* state);
int sceAudioOutGetLastOutputTime(int32_t handle, uint64_t* time);
/* libSceFont, libSceFontFt: handles are 64-bit words; the records are the
   console's. */
struct sample_font_surface {
    void* buffer;
    int32_t row_bytes;
    uint8_t pixel_bytes;
    uint8_t reserved0[3];
    uint32_t width, height;
    uint32_t scissor[4]; /* left, top, right, bottom */
    uint8_t reserved1[88];
};
_Static_assert(sizeof(struct sample_font_surface) == 128, "font surface");
struct sample_font_metrics {
    float width, height, bearing_x, bearing_y, advance, vertical_bearing_x, vertical_bearing_y, vertical_advance;
};
struct sample_font_result {
    uint64_t reserved0;
    uint8_t* first_pixel;
    uint32_t row_bytes;
    uint8_t pixel_bytes;
    uint8_t reserved1[3];
    uint32_t x, y, width, height;
    float image_bearing_x, image_bearing_y, advance, advance_with_image;
    uint32_t image_width, image_height;
};
_Static_assert(sizeof(struct sample_font_result) == 64, "font result");
struct sample_font_layout {
    float ascender, line_height, bold_extra;
};
int sceFontMemoryInit(void* memory, void* address, uint32_t size, const void* interface, void* object,
                      void* destroy, void* destroy_object);
const void* sceFontSelectLibraryFt(int value);
const void* sceFontSelectRendererFt(int value);
int sceFontCreateLibraryWithEdition(const void* memory, const void* selection, uint64_t edition, uint64_t* library);
int sceFontDestroyLibrary(uint64_t* library);
int sceFontCreateRendererWithEdition(const void* memory, const void* selection, uint64_t edition,
                                     uint64_t* renderer);
int sceFontDestroyRenderer(uint64_t* renderer);
int sceFontSupportSystemFonts(uint64_t library);
int sceFontOpenFontSet(uint64_t library, uint32_t set, uint32_t mode, const void* detail, uint64_t* font);
int sceFontCloseFont(uint64_t font);
int sceFontBindRenderer(uint64_t font, uint64_t renderer);
int sceFontSetupRenderScalePixel(uint64_t font, float width, float height);
int sceFontSetupRenderEffectWeight(uint64_t font, float weight_x, float weight_y, uint32_t mode);
int sceFontGetHorizontalLayout(uint64_t font, struct sample_font_layout* layout);
void sceFontRenderSurfaceInit(struct sample_font_surface* surface, void* buffer, int row_bytes, int pixel_bytes,
                              int width, int height);
int sceFontRenderCharGlyphImage(uint64_t font, uint32_t code, struct sample_font_surface* surface, float x, float y,
                                struct sample_font_metrics* metrics, struct sample_font_result* result);

/* libSceMsgDialog and libSceNpTrophy: the records are the library's, built
   in dialogs.c and graphics.c at the offsets it reads. */
struct msg_user_message {
    uint32_t button_type; /* 2: no buttons, the game closes it; 7: yes/no with "No" shown first */
    uint32_t reserved;
    const char* text;
    const char* const* button_texts;
};
struct msg_parameter {
    uint8_t head[56];
    uint32_t mode; /* 1: user message */
    uint32_t reserved;
    const struct msg_user_message* message;
    uint8_t tail[32];
};
_Static_assert(offsetof(struct msg_parameter, message) == 64, "message dialog parameter");
int sceMsgDialogInitialize(void);
int sceMsgDialogOpen(const void* parameter);
int sceMsgDialogUpdateStatus(void);
int sceMsgDialogGetResult(void* result);
int sceMsgDialogTerminate(void);
int sceNpTrophyCreateContext(int32_t* context, int32_t user, uint32_t service_label, uint64_t options);
int sceNpTrophyCreateHandle(int32_t* handle);
int sceNpTrophyRegisterContext(int32_t context, int32_t handle, uint64_t options);
int sceNpTrophyUnlockTrophy(int32_t context, int32_t handle, int32_t id, int32_t* platinum);
int sceNpTrophyGetTrophyUnlockState(int32_t context, int32_t handle, uint32_t* flags, uint32_t* count);
int sceNpTrophyDestroyHandle(int32_t handle);
int sceNpTrophyDestroyContext(int32_t context);

/* libSceNpManager, libSceNetCtl, libSceNpMatching2, libSceNet, libSceRudp
   and libSceNpWebApi: request structures and records are the library's,
   built and read in online.c at the offsets it uses. */
int sceNpGetState(int32_t user, int32_t* state);
int sceNpGetOnlineId(int32_t user, uint8_t* online_id);
int sceNpGetNpId(int32_t user, uint8_t* npid);
int sceNetCtlGetState(int32_t* state);
int sceNpMatching2Initialize(const void* parameter);
int sceNpMatching2Terminate(void);
int sceNpMatching2RegisterContextCallback(void (*callback)(uint16_t, uint16_t, uint8_t, int32_t, void*),
                                          void* argument);
int sceNpMatching2CreateContext(const void* parameter, uint16_t* context);
int sceNpMatching2DestroyContext(uint16_t context);
int sceNpMatching2RegisterRoomEventCallback(uint16_t context,
                                            void (*callback)(uint16_t, uint64_t, uint16_t, const void*, void*),
                                            void* argument);
int sceNpMatching2RegisterSignalingCallback(uint16_t context,
                                            void (*callback)(uint16_t, uint64_t, uint16_t, uint16_t, int32_t, void*),
                                            void* argument);
int sceNpMatching2SetDefaultRequestOptParam(uint16_t context, const void* option);
int sceNpMatching2ContextStart(uint16_t context);
int sceNpMatching2ContextStop(uint16_t context);
int sceNpMatching2SearchRoom(uint16_t context, const void* request, const void* option, uint32_t* request_id);
int sceNpMatching2JoinRoom(uint16_t context, const void* request, const void* option, uint32_t* request_id);
int sceNpMatching2CreateJoinRoom(uint16_t context, const void* request, const void* option, uint32_t* request_id);
int sceNpMatching2LeaveRoom(uint16_t context, const void* request, const void* option, uint32_t* request_id);
int sceNpMatching2SetRoomMemberDataInternal(uint16_t context, const void* request, const void* option,
                                            uint32_t* request_id);
int sceNpMatching2SignalingGetConnectionInfo(uint16_t context, uint64_t room, uint16_t member, int32_t code,
                                             uint8_t* record);
int sceNetSocket(const char* name, int32_t family, int32_t type, int32_t protocol);
int sceNetBind(int32_t socket, const void* address, uint32_t length);
int sceNetSendto(int32_t socket, const void* data, uint64_t size, int32_t flags, const void* to, uint32_t length);
int sceNetRecvfrom(int32_t socket, void* buffer, uint64_t size, int32_t flags, void* from, uint32_t* length);
int sceNetSocketClose(int32_t socket);
int sceRudpInit(void* pool, uint64_t size);
int sceRudpCreateContext(void (*handler)(int32_t, int32_t, int32_t, void*), void* argument, int32_t* context);
int sceRudpBind(int32_t context, int32_t socket, uint16_t vport, uint8_t mux);
int sceRudpInitiate(int32_t context, const void* address, uint32_t length, uint16_t vport);
int sceRudpWrite(int32_t context, const void* data, uint64_t size, uint8_t flags);
int sceRudpRead(int32_t context, void* buffer, uint64_t size, uint8_t flags, void* info);
int sceRudpTerminate(int32_t context);
int sceNpWebApiCreateContext(int32_t library_context, const void* online_id);
int sceNpWebApiCreateRequest(int32_t context, const char* api_group, const char* path, int32_t method,
                             const void* content, int64_t* request_id);
int sceNpWebApiSendRequest(int64_t request_id, const void* body, uint64_t size);
int sceNpWebApiReadData(int64_t request_id, void* buffer, uint64_t size);
int sceNpWebApiDeleteRequest(int64_t request_id);
int sceNpWebApiDeleteContext(int32_t context);

/* libSceVideoOut and the kernel's event queues: the records are the
   library's, at the offsets it reads and writes. */
struct sample_display_attribute {
    uint32_t pixel_format;
    uint32_t tiling_mode; /* 1 linear */
    uint32_t aspect_ratio;
    uint32_t width, height, pitch_in_pixels;
    uint32_t option;
    uint32_t reserved0;
    uint64_t reserved1;
};
_Static_assert(sizeof(struct sample_display_attribute) == 40, "display buffer attribute");
struct sample_flip_status {
    uint64_t count; /* completed flips */
    uint64_t process_time, tsc;
    int64_t flip_arg; /* byte 24: the argument of the last flip */
    uint64_t submit_tsc, reserved0;
    int32_t gc_queue_num, flip_pending_num; /* byte 48 */
    int32_t current_buffer; /* byte 56: -1 for none or a blank flip */
    uint32_t reserved1;
};
_Static_assert(sizeof(struct sample_flip_status) == 64, "flip status");
struct sample_kernel_event {
    uint64_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int64_t data; /* a flip event: the flip argument from bit 16 up */
    void* udata;
};
_Static_assert(sizeof(struct sample_kernel_event) == 32, "kernel event");
int sceVideoOutOpen(int32_t user_id, int32_t bus_type, int32_t index, const void* parameter);
int sceVideoOutClose(int32_t handle);
int sceVideoOutSetBufferAttribute(struct sample_display_attribute* attribute, uint32_t pixel_format,
                                  uint32_t tiling_mode, uint32_t aspect_ratio, uint32_t width, uint32_t height,
                                  uint32_t pitch_in_pixels);
int sceVideoOutRegisterBuffers(int32_t handle, int32_t start_index, void* const* addresses, int32_t count,
                               const struct sample_display_attribute* attribute);
int sceVideoOutAddFlipEvent(uint64_t queue, int32_t handle, void* udata);
int sceVideoOutGetFlipStatus(int32_t handle, struct sample_flip_status* status);
int sceKernelCreateEqueue(uint64_t* queue, const char* name);
int sceKernelWaitEqueue(uint64_t queue, struct sample_kernel_event* events, int32_t max, int32_t* count,
                        const uint32_t* timeout_us);
int sceKernelDeleteEqueue(uint64_t queue);

/* libSceGnmDriver: the packet writers fill `size` dwords at cmd and return 0
   (the default state: the dwords written), or -1 when they refuse. */
uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t* cmd, uint32_t size);
int sceGnmInsertWaitFlipDone(uint32_t* cmd, uint32_t size, int32_t video_out_handle, uint32_t buffer_index);
int sceGnmSetVsShader(uint32_t* cmd, uint32_t size, const uint32_t* registers, uint32_t modifier);
int sceGnmSetPsShader(uint32_t* cmd, uint32_t size, const uint32_t* registers);
int sceGnmDrawIndexAuto(uint32_t* cmd, uint32_t size, uint32_t index_count, uint32_t modifier);
int sceGnmSetCsShader(uint32_t* cmd, uint32_t size, const uint32_t* registers);
int sceGnmDispatchDirect(uint32_t* cmd, uint32_t size, uint32_t groups_x, uint32_t groups_y, uint32_t groups_z,
                         uint32_t modifier);
int sceGnmSubmitAndFlipCommandBuffers(uint32_t count, void* const* dcbs, const uint32_t* dcb_bytes,
                                      void* const* ccbs, const uint32_t* ccb_bytes, uint32_t video_out_handle,
                                      uint32_t buffer_index, uint32_t flip_mode, int64_t flip_arg);
int sceGnmSubmitDone(void);
int sceGnmSubmitCommandBuffers(uint32_t count, void* const* dcbs, const uint32_t* dcb_bytes, void* const* ccbs,
                               const uint32_t* ccb_bytes);
/* A compute ring: its vqid (1 and up) or an error code; the doorbell
   submits the ring up to offset_dw. */
int sceGnmMapComputeQueue(uint32_t pipe_id, uint32_t queue_id, uint64_t ring_base, uint32_t ring_size_dw,
                          uint32_t* read_pointer);
void sceGnmDingDong(uint32_t vqid, uint32_t offset_dw);
/* Fills an output-mode record of `size` bytes so that it asks for any mode. */
int sceVideoOutModeSetAny_(void* mode, uint32_t size);

/* libSceSample: console functions no library of the runtime provides. The
   first is never bound; the second falls back to the libc module's
   libc_get_answer through a native binding. */
long sceSampleNotAFunction(uint64_t argument);
int sceSampleGetAnswer(int offset);
/* A data import that nothing binds: it stays a page without access. */
extern const uint64_t sceSampleNoData;

/* The game's libc module. */
#define LIBC_TLS_MODULE_ID 2
#define LIBC_TLS_INIT_SIZE 16
#define LIBC_TLS_TOTAL_SIZE 32
extern const unsigned char libc_tls_template[LIBC_TLS_TOTAL_SIZE];
extern int libc_started; /* set by its initialiser, which runs only in native mode */
int libc_get_answer(int offset); /* 42 + offset */

/* Writes a line to standard output with the write system call: the game has
   no file library. */
void sample_say(const char* text);
/* sample_say of prefix, then value as "0x" and lowercase hex digits, then a
   newline. */
void sample_say_hex(const char* prefix, uint64_t value);
/* A function-local static as a C++ compiler builds it: a test of the guard's
   first byte, then the guard calls around the initialiser. */
int sample_static(uint64_t* guard, int* object, int (*initialiser)(void));
/* What game_main returns after its checks, unless the scenario ends first. */
int scenario_finish(void);
/* The audio-decoding scenario's checks (ajm.c). */
int scenario_ajm(void);
/* The mixer scenario's checks (ngs2.c). */
int scenario_ngs2(void);
/* The kernel-service scenario of this build (services.c); 0 when it passed. */
int scenario_services(void);
/* The video decoding scenario (videodec.c). */
int scenario_videodec(void);
/* The audio scenario (audio.c); 0 when it passed. */
int scenario_audio(void);
/* The font scenario of this build (fonts.c); 0 when it passed. */
int scenario_font(void);
/* The dialog and trophy scenario (dialogs.c). */
int scenario_dialogs(void);
/* The online scenario (online.c); 0 when it passed. */
int scenario_online(void);
/* The graphics scenario (graphics.c); 0 when it passed. */
int scenario_graphics(void);
/* The hostile scenario of this build (hostile.c); 0 when it passed. */
int scenario_hostile(void);

/* The process-parameter block that the loader hands back through
   sceKernelGetProcParam. */
struct process_param {
    uint64_t size; /* 64 */
    uint32_t reserved0[2];
    uint32_t sdk_version; /* byte 16 */
    uint32_t reserved1;
    const char* process_name;
    uint64_t reserved2[4];
};
extern const struct process_param game_procparam;

/* The instruction-set scenario of this build (isa.c); 0 when it passed. */
int scenario_isa(void);
/* The patch scenario of this build (patches.c); 0 when it passed. */
int scenario_patches(void);
#endif /* __ASSEMBLER__ */
