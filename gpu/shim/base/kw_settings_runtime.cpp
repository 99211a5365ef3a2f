// Settings that need logic beyond storing a value: the engine frame rate,
// upscaler fall-backs, presets and which changes need a restart.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kw_settings.h"
#include "kw_settings_environment.h"

namespace KwSettings {
namespace {

// Indexed by preset. The five entries match the 0 to 4 clamp in PresetScale and in the preset row
// of the settings keys, so a new entry needs both limits raised.
constexpr float kPresetScales[] = {1.0f, 1.5f, 1.7f, 2.0f, 3.0f};

// The last reason given to ConfigureDlssSupport; dlss_unavailable_reason points into it.
std::string dlss_reason;

} // namespace

// The ceiling limits the result but not the stored setting, so a higher choice comes back once the
// ceiling allows it.
s32 EngineFpsNow() { return std::min(Values.engine_fps.get(), Values.engine_fps_ceiling.get()); }

// Copies the effective rate into the engine's own float and integer variables. It does nothing
// until both pointers are set, the float holds a positive number (NaN fails this test too) and the
// ceiling is above 60.
void SyncEngineFps() {
    float* const fps = Values.engine_fps_var;
    s32* const fps_int = Values.engine_fps_int_var;
    if (!fps || !fps_int || !(*fps > 0.0f) || Values.engine_fps_ceiling <= 60) {
        return;
    }
    const s32 target = EngineFpsNow();
    // The engine's 60 is held as 59.94. Adding 0.5 and cutting off the fraction gives 60.44 and
    // then 60 for the integer, so the two variables agree.
    const float value = target == 60 ? 59.94f : static_cast<float>(target);
    // Writing and printing only on a difference lets this be called repeatedly without filling the
    // log.
    if (*fps != value) {
        *fps = value;
        *fps_int = static_cast<s32>(value + 0.5f);
        std::printf("Engine FPS: %d\n", target);
    }
}

// Stores and saves the next rate, or returns 0 where the rate cannot be changed. The engine's
// variables are not touched here; SyncEngineFps carries the new value over.
s32 CycleEngineFps() {
    const s32 ceiling = Values.engine_fps_ceiling;
    if (!Values.engine_fps_var.get() || ceiling <= 60) {
        return 0;
    }
    const s32 now = EngineFpsNow();
    // 60 is the wrap-around value, kept when no listed rate lies above the current one and within
    // the ceiling. The loop stops at its first match, so the list has to ascend for this to be the
    // next step up.
    s32 next = 60;
    for (const s32 candidate : KwGraphics::EngineFps) {
        if (candidate > now && candidate <= ceiling) {
            next = candidate;
            break;
        }
    }
    Values.engine_fps = next;
    Save();
    return Values.engine_fps;
}

// Accepts exactly WIDTHxHEIGHT in decimal digits. Both outputs are left untouched when it returns
// false.
bool ParseRenderSize(const char* text, u32& width, u32& height) {
    unsigned w = 0;
    unsigned h = 0;
    // sscanf returns 1 as soon as the width is read, even if no x follows. Only a matched x lets
    // %n set this, so "1280" leaves it at -1 and is refused.
    int end = -1;
    // Digits only: %u would take a sign and wrap it.
    if (!text || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        std::sscanf(text, "%ux%n", &w, &end) != 1 || end < 0 ||
        !std::isdigit(static_cast<unsigned char>(text[end]))) {
        return false;
    }
    // Counts the characters of the height, which must end the text. For "1280x720", end is 5 and
    // rest is 3, so index 8 has to be the terminator; "1280x720p" fails there.
    int rest = -1;
    if (std::sscanf(text + end, "%u%n", &h, &rest) != 1 || text[end + rest] != '\0') {
        return false;
    }
    // Both limits are inclusive, and width and height are tested separately.
    if (w < kRenderSizeMin.width || h < kRenderSizeMin.height || w > kRenderSizeMax.width ||
        h > kRenderSizeMax.height) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

// The parsed size is thrown away; only its validity counts. Text that is malformed or out of range
// is treated as if no size had been given.
bool FixedRenderSession() {
    u32 width = 0;
    u32 height = 0;
    return ParseRenderSize(KwSettings::EnvText(KwSettings::Env::RenderRes), width, height);
}

// A fixed session keeps the preset it started with, whatever is chosen later, which is why
// ResolutionNeedsRestart compares against that value. Otherwise TAA forces preset 0, scale 1.0,
// without changing the stored preset.
s32 RenderPreset() {
    if (FixedRenderSession()) {
        return Values.preset_at_start;
    }
    return Values.upscaler == UpscalerTaa ? 0 : Values.preset.get();
}

float PresetScale(int preset) { return kPresetScales[std::clamp(preset, 0, 4)]; }

const char* PresetName(int preset) { return KwGraphics::PresetNames[std::clamp(preset, 0, 4)]; }

// FSR 4.1.1 counts as supported only when FSR 4 is too. An unsupported choice is replaced in
// Values, but Save is not called here.
void ConfigureUpscalerSupport(bool fsr4_ok, bool fsr411_ok) {
    Values.fsr4_supported = fsr4_ok;
    Values.fsr411_supported = fsr4_ok && fsr411_ok;
    const Upscaler chosen = Values.upscaler;
    if ((chosen == UpscalerFsr4 && !Values.fsr4_supported) || (chosen == UpscalerFsr411 && !Values.fsr411_supported)) {
        Values.upscaler_fallback_reason = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the first frame\n",
                    UpscalerName(chosen));
        Values.upscaler = UpscalerFsr3;
    }
}

// The text is copied, so the caller's buffer need not outlive the call. A failure without a reason
// also leaves dlss_unavailable_reason null, so test dlss_supported, not the pointer, to learn
// whether DLSS works.
void ConfigureDlssSupport(bool ok, const char* reason) {
    Values.dlss_supported = ok;
    // Readers holding the old pointer see the old text until it is replaced;
    // the call happens once, before the first frame.
    dlss_reason = reason ? reason : "";
    if (ok) {
        Values.dlss_unavailable_reason = nullptr;
        return;
    }
    Values.dlss_unavailable_reason = dlss_reason.empty() ? nullptr : dlss_reason.c_str();
    if (Values.upscaler == UpscalerDlss) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    dlss_reason.empty() ? "kw_dlss.dll or nvngx_dlss.dll missing" : dlss_reason.c_str());
        Values.upscaler = UpscalerFsr3;
    }
}

// Compares with the values in force at start, so setting an option back to its old value removes
// the need for a restart.
bool GraphicsNeedRestart() {
    return Values.render_resolution != Values.render_resolution_at_start || Values.monitor != Values.monitor_at_start ||
           Values.hdr != Values.hdr_at_start || Values.deferred_readback != Values.deferred_readback_at_start ||
           Values.stale_readback != Values.stale_readback_at_start || Values.anisotropy != Values.anisotropy_at_start ||
           Values.glyph_style != Values.glyph_style_at_start;
}

bool ResolutionNeedsRestart() {
    if (!FixedRenderSession()) {
        return false;
    }
    const s32 now = Values.upscaler;
    const s32 start = Values.upscaler_at_start;
    // For the upscaler, only entering or leaving Off or TAA counts. Going from FSR 3.1 to FSR 4
    // needs no restart here, but going from FSR 3.1 to TAA does.
    return Values.preset != Values.preset_at_start || Values.output_res != Values.output_res_at_start ||
           ((now == UpscalerOff) != (start == UpscalerOff)) || ((now == UpscalerTaa) != (start == UpscalerTaa));
}

} // namespace KwSettings
