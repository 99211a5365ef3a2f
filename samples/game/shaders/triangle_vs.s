// Vertex shader: vertex v0 (0, 1 or 2) of the picture's triangle
// (picture.h) in clip space with w = 1; no vertex buffers, a position
// export only.
#include "binary_info.inc"
#include "macros.inc"
#include "picture.h"
SHADER_BEGIN
    TRIANGLE_POSITION PICTURE_X0, PICTURE_Y0, PICTURE_X1, PICTURE_Y1, PICTURE_X2, PICTURE_Y2
    s_endpgm
SHADER_END 0x6b77000000000002
