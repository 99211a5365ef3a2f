// The environment variables of the GPU library, one row each:
//   X(id, variable, reading, default)
// The row is the only place a variable is named: every part of the library
// asks for it by id through the readers below, and the settings file's keys
// name their overrides by id (kw_settings_keys.h). Each reader keeps its
// own timing (read once into a static, or at every call), as its Part says.
//
// The reading is how the usual reader takes the text:
//   Text        the text itself; the default stands for unset or empty
//               (TextOr), none where it is null
//   Integer     decimal (strtol, base 10); the default when unset
//   Yes         on when it begins with '1', 'y' or 't'; off when unset
//   YesOrUnset  the same, but on when unset
//   One         on when it begins with '1'
//   NotZero     on unless it begins with '0' (so on when unset)
//   Set         on when set at all, even empty
//   SetNotZero  on when set and it does not begin with '0'
// A part that reads a variable another way names its own reading (EnvOn
// with a reading), or parses the text itself.
//
// Header only: the lowest areas (logging, paths) read it too.
#pragma once

#include <cstdint>
#include <cstdlib>

#define KW_ENVIRONMENT(X)                                                       \
    /* Settings file, its overrides and the settings at run time. */            \
    X(Config, "KW_CONFIG", Text, "kilnward.ini")                                \
    X(Upscaler, "KW_UPSCALER", Text, nullptr)                                   \
    X(EngineFps, "KW_ENGINE_FPS", Text, nullptr)                                \
    X(ExtraResolutions, "KW_EXTRA_RESOLUTIONS", Text, nullptr)                  \
    X(RenderRes, "KW_RENDER_RES", Text, nullptr)                                \
    X(UpscalePreset, "KW_UPSCALE_PRESET", Text, nullptr)                        \
    X(FsrSharpness, "KW_FSR_SHARPNESS", Text, nullptr)                          \
    X(Jitter, "KW_JITTER", Text, nullptr)                                       \
    X(Reactive, "KW_REACTIVE", Text, nullptr)                                   \
    X(ObjectMotion, "KW_OBJECT_MOTION", Text, nullptr)                          \
    X(ReactiveScale, "KW_REACTIVE_SCALE", Text, nullptr)                        \
    X(ReactiveThreshold, "KW_REACTIVE_THRESHOLD", Text, nullptr)                \
    X(ReactiveMax, "KW_REACTIVE_MAX", Text, nullptr)                            \
    X(AsyncShaders, "KW_ASYNC_SHADERS", Text, nullptr)                          \
    X(DeferredReadback, "KW_DEFERRED_READBACK", Text, nullptr)                  \
    X(StaleReadback, "KW_STALE_READBACK", Text, nullptr)                        \
    X(Fsr1, "KW_FSR1", Text, nullptr)                                           \
    X(Rcas, "KW_RCAS", Text, nullptr)                                           \
    X(FramesAhead, "KW_FRAMES_AHEAD", Text, nullptr)                            \
    X(Anisotropy, "KW_ANISOTROPY", Text, nullptr)                               \
    X(Vibration, "KW_VIBRATION", Text, nullptr)                                 \
    X(MousePromptDistance, "KW_MOUSE_PROMPT_DISTANCE", Text, nullptr)           \
    X(MouseLock, "KW_MOUSE_LOCK", Text, nullptr)                                \
    X(MouseAimStyle, "KW_MOUSE_AIM_STYLE", Text, nullptr)                       \
    X(MouseAimSensitivity, "KW_MOUSE_AIM_SENSITIVITY", Text, nullptr)           \
    X(Monitor, "KW_MONITOR", Text, nullptr)                                     \
    X(Hdr, "KW_HDR", Text, nullptr)                                             \
    X(GlyphStyle, "KW_GLYPH_STYLE", Text, nullptr)                              \
    /* Library base: logging, paths, statistics, journal, copy pool, window. */ \
    X(GpuLog, "KW_GPU_LOG", Text, nullptr)                                      \
    X(GpuUserDir, "KW_GPU_USER_DIR", Text, nullptr)                             \
    X(FrameStats, "KW_FRAME_STATS", One, nullptr)                               \
    X(PresentTrace, "KW_PRESENT_TRACE", Text, nullptr)                          \
    X(WriteLog, "KW_WRITE_LOG", Integer, "0")                                   \
    X(CopyThreads, "KW_COPY_THREADS", Text, nullptr)                            \
    X(Fullscreen, "KW_FULLSCREEN", One, nullptr)                                \
    X(WindowBackground, "KW_WINDOW_BACKGROUND", One, nullptr)                   \
    X(WindowIcon, "KW_WINDOW_ICON", Text, nullptr)                              \
    /* The options read once (EmulatorSettingsImpl). */                         \
    X(VkMarkers, "KW_VK_MARKERS", Yes, nullptr)                                 \
    X(CopyGpuBuffers, "KW_COPY_GPU_BUFFERS", Yes, nullptr)                      \
    X(Readbacks, "KW_READBACKS", Integer, "1")                                  \
    X(DumpShaders, "KW_DUMP_SHADERS", Yes, nullptr)                             \
    X(PipelineCache, "KW_PIPELINE_CACHE", YesOrUnset, nullptr)                  \
    X(VkValidation, "KW_VK_VALIDATION", Yes, nullptr)                           \
    X(VkValidationSync, "KW_VK_VALIDATION_SYNC", Yes, nullptr)                  \
    X(GpuId, "KW_GPU_ID", Integer, "-1")                                        \
    X(NullGpu, "KW_NULL_GPU", Yes, nullptr)                                     \
    X(ReadbackLinear, "KW_READBACK_LINEAR", Yes, nullptr)                       \
    X(DirectMemoryAccess, "KW_DIRECT_MEMORY_ACCESS", Yes, nullptr)              \
    X(InternalWidth, "KW_INTERNAL_WIDTH", Integer, "1920")                      \
    X(InternalHeight, "KW_INTERNAL_HEIGHT", Integer, "1080")                    \
    X(VblankHz, "KW_VBLANK_HZ", Integer, "60")                                  \
    X(FpsLimit, "KW_FPS_LIMIT", Integer, "0")                                   \
    /* Command processor and draw preparation. */                               \
    X(WorkRetired, "KW_WORK_RETIRED", NotZero, nullptr)                         \
    X(AsyncFences, "KW_ASYNC_FENCES", One, nullptr)                             \
    X(DcbStats, "KW_DCB_STATS", Yes, nullptr)                                   \
    X(PrepWorkers, "KW_PREP_WORKERS", Text, nullptr)                            \
    /* Vulkan device. */                                                        \
    X(NoMsaa, "KW_NO_MSAA", Text, nullptr)                                      \
    X(LightingTest, "KW_LIGHTING_TEST", Text, nullptr)                          \
    X(AmdPathsOff, "KW_AMD_PATHS_OFF", Text, nullptr)                           \
    /* Scheduler and transfer runtime. */                                       \
    X(VkRecordThread, "KW_VK_RECORD_THREAD", NotZero, nullptr)                  \
    X(FullBarriers, "KW_FULL_BARRIERS", One, nullptr)                           \
    X(RecorderTrace, "KW_RECORDER_TRACE", One, nullptr)                         \
    X(PerfDiag, "KW_PERF_DIAG", One, nullptr)                                   \
    X(StreamMemory, "KW_STREAM_MEMORY", Text, nullptr)                          \
    X(CopyMergeKb, "KW_COPY_MERGE_KB", Text, nullptr)                           \
    X(StagingKeepMb, "KW_STAGING_KEEP_MB", Text, nullptr)                       \
    /* Guest memory tracking and the buffer cache. */                           \
    X(Uffd, "KW_UFFD", One, nullptr)                                            \
    X(BufferStats, "KW_BUFFER_STATS", One, nullptr)                             \
    X(FaultWindow, "KW_FAULT_WINDOW", Text, nullptr)                            \
    X(HotPages, "KW_HOT_PAGES", One, nullptr)                                   \
    /* Texture cache. */                                                        \
    X(DiagDir, "KW_DIAG_DIR", Text, "out/diag")                                 \
    X(PartialHeightViews, "KW_PARTIAL_HEIGHT_VIEWS", NotZero, nullptr)          \
    X(GcBudgetMb, "KW_GC_BUDGET_MB", Text, nullptr)                             \
    /* Pipeline cache and its persistence. */                                   \
    X(WaveStats, "KW_WAVE_STATS", Text, nullptr)                                \
    X(InterpIntFix, "KW_INTERP_INT_FIX", Text, nullptr)                         \
    X(MotionSelectLog, "KW_MOTION_SELECT_LOG", One, nullptr)                    \
    X(DiskShaders, "KW_DISK_SHADERS", YesOrUnset, nullptr)                      \
    X(ShaderPrefetch, "KW_SHADER_PREFETCH", YesOrUnset, nullptr)                \
    X(PipelineBinaries, "KW_PIPELINE_BINARIES", Text, nullptr)                  \
    X(PipelineBinaryIsolated, "KW_PIPELINE_BINARY_ISOLATED", Text, nullptr)     \
    X(PipelineCaptureOnly, "KW_PIPELINE_CAPTURE_ONLY", Text, nullptr)           \
    X(BackgroundWarmup, "KW_BACKGROUND_WARMUP", Text, nullptr)                  \
    X(ParallelWarmup, "KW_PARALLEL_WARMUP", Text, nullptr)                      \
    /* Rasterizer. */                                                           \
    X(DrawPipe, "KW_DRAW_PIPE", Text, nullptr)                                  \
    X(PipeSpinUs, "KW_PIPE_SPIN_US", Text, nullptr)                             \
    X(PipeVerify, "KW_PIPE_VERIFY", Text, nullptr)                              \
    X(SceneSize, "KW_SCENE_SIZE", Text, nullptr)                                \
    X(Aspect, "KW_ASPECT", Text, nullptr)                                       \
    X(TextureHelper, "KW_TEXTURE_HELPER", Text, nullptr)                        \
    X(WarnMetaTexture, "KW_WARN_META_TEXTURE", Set, nullptr)                    \
    X(SquarePass, "KW_SQUARE_PASS", NotZero, nullptr)                           \
    X(ObjectMotionAll, "KW_OBJECT_MOTION_ALL", One, nullptr)                    \
    X(DiagImages, "KW_DIAG_IMAGES", Text, nullptr)                              \
    X(SceneDebug, "KW_SCENE_DEBUG", Text, nullptr)                              \
    /* Presentation, overlay and diagnostics. */                                \
    X(FrameDumpTrigger, "KW_FRAME_DUMP_TRIGGER", Text, nullptr)                 \
    X(DumpDir, "KW_DUMP_DIR", Text, "out/dump")                                 \
    X(CaptureDir, "KW_CAPTURE_DIR", Text, nullptr)                              \
    X(CaptureTrigger, "KW_CAPTURE_TRIGGER", Text, nullptr)                      \
    X(GpuProfile, "KW_GPU_PROFILE", One, nullptr)                               \
    X(Glyphs, "KW_GLYPHS", Text, nullptr)                                       \
    X(MenuAt, "KW_MENU_AT", Text, nullptr)                                      \
    X(FrameCaptureKey, "KW_FRAME_CAPTURE_KEY", One, nullptr)                    \
    X(ShaderNotes, "KW_SHADER_NOTES", SetNotZero, nullptr)                      \
    X(RestartCommand, "KW_RESTART_COMMAND", Set, nullptr)                       \
    X(UiLanguage, "KW_UI_LANGUAGE", Text, nullptr)                              \
    /* Video output and the media player. */                                    \
    X(VblankLock, "KW_VBLANK_LOCK", NotZero, nullptr)                           \
    X(PresentThread, "KW_PRESENT_THREAD", NotZero, nullptr)                     \
    X(StallMs, "KW_STALL_MS", Text, nullptr)                                    \
    X(AvplayerTrace, "KW_AVPLAYER_TRACE", Integer, "0")                         \
    /* Render scaling, upscaling and motion vectors. */                         \
    X(UpscaleBeforeCs, "KW_UPSCALE_BEFORE_CS", Text, nullptr)                   \
    X(UiTriggerVs, "KW_UI_TRIGGER_VS", Text, nullptr)                           \
    X(OutputRes, "KW_OUTPUT_RES", Text, nullptr)                                \
    X(PresetFile, "KW_PRESET_FILE", Text, nullptr)                              \
    X(TaaDiagnostics, "KW_TAA_DIAGNOSTICS", Text, nullptr)                      \
    X(DumpTrigger, "KW_DUMP_TRIGGER", Text, nullptr)                            \
    X(DumpFrames, "KW_DUMP_FRAMES", Text, nullptr)                              \
    X(PresentDumpTrigger, "KW_PRESENT_DUMP_TRIGGER", Text, nullptr)             \
    X(PresentDumpCount, "KW_PRESENT_DUMP_COUNT", Text, nullptr)                 \
    X(SceneStencilBits, "KW_SCENE_STENCIL_BITS", One, nullptr)                  \
    X(DebugMotion, "KW_DEBUG_MOTION", One, nullptr)                             \
    X(Fsr4Dir, "KW_FSR4_DIR", Text, "fsr4_shaders")                             \
    X(Fsr4Opt, "KW_FSR4_OPT", NotZero, nullptr)                                 \
    X(Fsr4Profile, "KW_FSR4_PROFILE", One, nullptr)                             \
    X(Fsr4Stats, "KW_FSR4_STATS", One, nullptr)                                 \
    X(Fsr411Dir, "KW_FSR411_DIR", Text, "fsr4_411")

namespace KwSettings {

enum class Env : std::uint16_t {
#define KW_ENVIRONMENT_ID(id, name, reading, fallback) id,
    KW_ENVIRONMENT(KW_ENVIRONMENT_ID)
#undef KW_ENVIRONMENT_ID
};

enum class Reading : std::uint8_t { Text, Integer, Yes, YesOrUnset, One, NotZero, Set, SetNotZero };

struct EnvironmentVariable {
    const char* name;
    Reading reading;
    // Integer: the value when unset, in decimal; Text: the text TextOr gives
    // for unset or empty, or null; switches: null.
    const char* fallback;
};

inline constexpr EnvironmentVariable kEnvironment[] = {
#define KW_ENVIRONMENT_ROW(id, name, reading, fallback) {name, Reading::reading, fallback},
    KW_ENVIRONMENT(KW_ENVIRONMENT_ROW)
#undef KW_ENVIRONMENT_ROW
};

inline constexpr const EnvironmentVariable& EnvRow(Env id) { return kEnvironment[static_cast<std::size_t>(id)]; }
inline constexpr const char* EnvName(Env id) { return EnvRow(id).name; }

// The text as it stands in the environment now; null when unset.
inline const char* EnvText(Env id) { return std::getenv(EnvName(id)); }

// The text, or the row's default when unset or empty.
inline const char* EnvTextOr(Env id) {
    const char* value = EnvText(id);
    return value && *value ? value : EnvRow(id).fallback;
}

// A switch as the reading takes it (see the top of the file).
inline bool EnvOn(Env id, Reading reading) {
    const char* value = EnvText(id);
    const char first = value ? value[0] : '\0';
    switch (reading) {
    case Reading::Yes:
        return first == '1' || first == 'y' || first == 't';
    case Reading::YesOrUnset:
        return !value || first == '1' || first == 'y' || first == 't';
    case Reading::One:
        return first == '1';
    case Reading::NotZero:
        return first != '0';
    case Reading::Set:
        return value != nullptr;
    case Reading::SetNotZero:
        return value && first != '0';
    case Reading::Text:
    case Reading::Integer:
        break;
    }
    return false;
}

// A switch with its row's reading.
inline bool EnvOn(Env id) { return EnvOn(id, EnvRow(id).reading); }

// Decimal (strtol, base 10; text that is no number gives 0), the row's
// default when unset.
inline std::int32_t EnvInteger(Env id) {
    const char* value = EnvText(id);
    const char* fallback = EnvRow(id).fallback;
    return static_cast<std::int32_t>(std::strtol(value ? value : fallback ? fallback : "0", nullptr, 10));
}

} // namespace KwSettings
