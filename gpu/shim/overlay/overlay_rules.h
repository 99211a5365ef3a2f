// The overlay core's pure rules: the UI scale, the frame time and the
// menu's tour of its tabs (KW_MENU_AT).
#pragma once

#include "common/types.h"

namespace KwOverlay::Rules {

// max(0.75, height / 1080).
float TargetScale(u32 height);
// The style is rescaled only for a change above 0.01.
bool ScaleChanges(float current, float target);

struct FrameStep {
    float smoothed_ms; // 5 % exponential average of the gaps
    float delta_s;     // ImGui's delta time
};
// A gap of 0 ms, 1000 ms or more keeps the average and gives 1/60 s.
FrameStep StepFrameTime(float smoothed_ms, double gap_ms);

// The tab step of KW_MENU_AT (seconds since the first Visible, the delay):
// -1 before the delay, then one step every 4 s.
int MenuTourStep(double since_first_s, double at_s);

} // namespace KwOverlay::Rules
