/* The scene scenario's frame (scene_frame.c): the user-data layout of its
   shaders and the UI triangle, shared by the shaders' assembly, the game and
   the tests. Only #defines, so that the C preprocessor can hand them to the
   assembly as well. */
#pragma once

/* Vertex materials (the fourth component of a vertex): the striped ground,
   box faces from SCENE_BOX upwards (lit by how far above it they are), and
   the sky, which the full-screen triangle carries. */
#define SCENE_GROUND 0.0
#define SCENE_BOX 1.0
#define SCENE_SKY 2.0

/* The blinking panel: a light in the sky, still on the screen whatever the
   camera does, between the screen's u and v below. The G-buffer pass's
   pixel shader takes its level from user data 0: its albedo is the level
   times SCENE_PANEL_R, _G and _B. The game lights it for frames 50 to 57
   and dims it from frame 58 on, two frames before the scene's last. */
#define SCENE_PANEL_U0 0.72
#define SCENE_PANEL_U1 0.9
#define SCENE_PANEL_V0 0.05
#define SCENE_PANEL_V1 0.15
#define SCENE_PANEL_R 1.0
#define SCENE_PANEL_G 0.9
#define SCENE_PANEL_B 0.3
#define SCENE_PANEL_LIT 1.0
#define SCENE_PANEL_DIM 0.1

/* The UI triangle in clip space (y down), in 256ths: its vertices lie on
   quarter pixels, so no pixel centre lies on an edge. It covers the sky in
   the top left corner, away from the striped ground. */
#define SCENE_UI_X0 -0.90625   /* -232/256: screen x 90 */
#define SCENE_UI_Y0 -0.9140625 /* -234/256: screen y 46.40625 */
#define SCENE_UI_X1 -0.4765625 /* -122/256: 502.5 */
#define SCENE_UI_Y1 -0.8515625 /* -218/256: 80.15625 */
#define SCENE_UI_X2 -0.81640625 /* -209/256: 176.25 */
#define SCENE_UI_Y2 -0.6796875 /* -174/256: 172.96875 */

/* The UI's colour as the X server shows it, 0xRRGGBB. */
#define SCENE_UI_RGB 0xFFCC33
