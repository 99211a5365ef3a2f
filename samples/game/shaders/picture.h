/* The sample game's picture: a red triangle on blue over the whole
   1920 x 1080 display buffer. triangle_vs.s loads these vertices and the
   tests compute the picture from them, so that both see one triangle.

   Clip-space coordinates in 256ths, which the viewport (scale and offset
   half the buffer's size, y down) maps exactly onto quarter and 32nd
   pixels: no pixel centre lies on an edge, so every pixel is red or blue
   whatever the rasterizer's fill rule. Only #defines, so that the C
   preprocessor can hand them to the shader's assembly as well. */
#pragma once

#define PICTURE_WIDTH 1920
#define PICTURE_HEIGHT 1080

#define PICTURE_X0 -0.078125   /* -20/256: screen x 885 */
#define PICTURE_Y0 -0.7421875  /* -190/256: screen y 139.21875 */
#define PICTURE_X1 0.6484375   /* 166/256: 1582.5 */
#define PICTURE_Y1 0.6015625   /* 154/256: 864.84375 */
#define PICTURE_X2 -0.6171875  /* -158/256: 367.5 */
#define PICTURE_Y2 0.6640625   /* 170/256: 898.59375 */

/* The colours as the X server shows them, 0xRRGGBB. */
#define PICTURE_TRIANGLE_RGB 0xFF0000
#define PICTURE_BACKGROUND_RGB 0x0000FF
