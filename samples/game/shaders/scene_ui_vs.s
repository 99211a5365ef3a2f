// Vertex shader of the UI: vertex v0 (0, 1 or 2) of the UI triangle
// (scene.h) in clip space with w = 1; a position export only.
#include "binary_info.inc"
#include "macros.inc"
#include "scene.h"
SHADER_BEGIN
    TRIANGLE_POSITION SCENE_UI_X0, SCENE_UI_Y0, SCENE_UI_X1, SCENE_UI_Y1, SCENE_UI_X2, SCENE_UI_Y2
    s_endpgm
SHADER_END 0x6b77000000000106
