#version 450
// The sharpening pass's two filters, built once per variant: with EASU the
// edge-adaptive upscaler (a 12-tap, direction-stretched approximate Lanczos
// window over the input, read by three gathers per pixel), with RCAS the
// contrast-adaptive sharpener (a 5-tap cross, its negative lobe limited so
// the result stays within the ring's range). EASU computes in half
// precision, RCAS in single precision (its few operations per texel gain
// nothing from halves where they are emulated, as on a CPU device). RCAS
// built with FRAME writes the presenter's frame itself, post-processed as
// the post-processing pass would draw it. Each 64-invocation group covers a
// 16 x 16 tile, four pixels an invocation; stores past the image's edges
// are dropped by the device's robust image access, so there is no bounds
// test.
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require

#if !defined(EASU) && !defined(RCAS)
#error "build with -DEASU or -DRCAS (and -DFRAME for RCAS into the frame)"
#endif

#ifdef EASU
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
#else
// An 8 x 8 square of invocations, rows of them side by side in the device's
// lanes.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
#endif

layout(set = 0, binding = 0) uniform texture2D InputTexture;
#ifdef FRAME
// The frame's own image, of the window's format.
layout(set = 0, binding = 1) uniform writeonly image2D OutputTexture;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;
#endif
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

#define H float16_t
#define H3 f16vec3
#define H2 f16vec2

// Approximate reciprocal by the exponent trick; finite for 0 (about 3e4),
// which keeps a flat neighbourhood from producing infinities.
float16_t RcpLo(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x7784us - float16BitsToUint16(a)));
}

float16_t RsqLo(float16_t a) {
    return uint16BitsToFloat16(uint16_t(0x59a3us - (float16BitsToUint16(a) >> 1us)));
}

float16_t Min3(float16_t a, float16_t b, float16_t c) {
    return min(a, min(b, c));
}
float16_t Max3(float16_t a, float16_t b, float16_t c) {
    return max(a, max(b, c));
}
H3 Min3(H3 a, H3 b, H3 c) {
    return min(a, min(b, c));
}
H3 Max3(H3 a, H3 b, H3 c) {
    return max(a, max(b, c));
}

#ifdef EASU

// Gathers of one channel around a point between four texels, in the
// gather's order: (lower left, lower right, upper right, upper left).
f16vec4 GatherR(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 0));
}
f16vec4 GatherG(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 1));
}
f16vec4 GatherB(vec2 p) {
    return f16vec4(textureGather(sampler2D(InputTexture, InputSampler), p, 2));
}

// One of the four bilinear corners around the sample: the '+' around tap c
// (a above, b left, d right, e below) gives a gradient direction and an
// edge length (0 where the gradient reverses, 1 where it keeps its sign),
// both added with the corner's bilinear weight w.
void EdgeTerm(inout H2 dir, inout float16_t len, float16_t w, float16_t la, float16_t lb, float16_t lc,
              float16_t ld, float16_t le) {
    const float16_t dc = ld - lc;
    const float16_t cb = lc - lb;
    float16_t len_x = RcpLo(max(abs(dc), abs(cb)));
    const float16_t dir_x = ld - lb;
    dir.x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, H(0.0), H(1.0));
    len += len_x * len_x * w;

    const float16_t ec = le - lc;
    const float16_t ca = lc - la;
    float16_t len_y = RcpLo(max(abs(ec), abs(ca)));
    const float16_t dir_y = le - la;
    dir.y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, H(0.0), H(1.0));
    len += len_y * len_y * w;
}

// One tap of the window: the offset rotated into the edge's frame and
// stretched, then the Lanczos-2 approximation
// (25/16 (2/5 x^2 - 1)^2 - 9/16) (lob x^2 - 1)^2 with x^2 clipped at the
// window's end.
void Tap(inout H3 colour_sum, inout float16_t weight_sum, H2 off, H2 dir, H2 len2, float16_t lob, float16_t clp,
         H3 colour) {
    H2 v = H2(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x);
    v *= len2;
    const float16_t d2 = min(v.x * v.x + v.y * v.y, clp);
    float16_t wb = H(2.0 / 5.0) * d2 - H(1.0);
    float16_t wa = lob * d2 - H(1.0);
    wb *= wb;
    wa *= wa;
    wb = H(25.0 / 16.0) * wb - H(25.0 / 16.0 - 1.0);
    const float16_t w = wb * wa;
    colour_sum += colour * w;
    weight_sum += w;
}

H3 Filter(uvec2 ip) {
    // The output pixel's centre in input texels, relative to texel centres:
    // f is the texel at or above-left of it, pp the fraction towards k.
    vec2 pp = vec2(ip) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    pp -= fp;
    const H2 ppp = H2(pp);
    //      b c
    //    e f g h
    //    i j k l
    //      n o
    // Four gathers, each at the corner between four texels: above b c, at
    // the corners e f i j, g h k l, and below n o. All three offsets are
    // from p0 (Const2.zw moves it one texel right and two down).
    const vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    const vec2 p1 = p0 + uintBitsToFloat(Const2.xy);
    const vec2 p2 = p0 + uintBitsToFloat(Const2.zw);
    const vec2 p3 = p0 + uintBitsToFloat(Const3.xy);
    const f16vec4 bczz_r = GatherR(p0), bczz_g = GatherG(p0), bczz_b = GatherB(p0);
    const f16vec4 ijfe_r = GatherR(p1), ijfe_g = GatherG(p1), ijfe_b = GatherB(p1);
    const f16vec4 klhg_r = GatherR(p2), klhg_g = GatherG(p2), klhg_b = GatherB(p2);
    const f16vec4 zzon_r = GatherR(p3), zzon_g = GatherG(p3), zzon_b = GatherB(p3);

    // Luma times two, in two multiply-adds.
    const f16vec4 bczz_l = bczz_b * H(0.5) + (bczz_r * H(0.5) + bczz_g);
    const f16vec4 ijfe_l = ijfe_b * H(0.5) + (ijfe_r * H(0.5) + ijfe_g);
    const f16vec4 klhg_l = klhg_b * H(0.5) + (klhg_r * H(0.5) + klhg_g);
    const f16vec4 zzon_l = zzon_b * H(0.5) + (zzon_r * H(0.5) + zzon_g);
    const float16_t bl = bczz_l.x, cl = bczz_l.y;
    const float16_t il = ijfe_l.x, jl = ijfe_l.y, fl = ijfe_l.z, el = ijfe_l.w;
    const float16_t kl = klhg_l.x, ll = klhg_l.y, hl = klhg_l.z, gl = klhg_l.w;
    const float16_t ol = zzon_l.z, nl = zzon_l.w;

    // Direction and length from the four corners f, g, j, k.
    H2 dir = H2(0.0);
    float16_t len = H(0.0);
    const float16_t one = H(1.0);
    EdgeTerm(dir, len, (one - ppp.x) * (one - ppp.y), bl, el, fl, gl, jl);
    EdgeTerm(dir, len, ppp.x * (one - ppp.y), cl, fl, gl, hl, kl);
    EdgeTerm(dir, len, (one - ppp.x) * ppp.y, fl, il, jl, kl, nl);
    EdgeTerm(dir, len, ppp.x * ppp.y, gl, jl, kl, ll, ol);

    // Normalise; without a direction take the x axis.
    const H2 dir2 = dir * dir;
    float16_t dir_r = dir2.x + dir2.y;
    const bool zero = dir_r < H(1.0 / 32768.0);
    dir_r = zero ? one : RsqLo(dir_r);
    dir.x = zero ? one : dir.x;
    dir *= dir_r;
    // Length from {0 to 2} to {0 to 1}, shaped by a square.
    len = len * H(0.5);
    len *= len;
    // The window stretches from 1 along an axis to sqrt(2) on a diagonal,
    // and narrows across an edge.
    const float16_t stretch = (dir.x * dir.x + dir.y * dir.y) * RcpLo(max(abs(dir.x), abs(dir.y)));
    const H2 len2 = H2(one + (stretch - one) * len, one - H(0.5) * len);
    // The negative lobe shifts with the amount of edge; the distance clip
    // sits at the window's end.
    const float16_t lob = H(0.5) + H((1.0 / 4.0 - 0.04) - 0.5) * len;
    const float16_t clp = RcpLo(lob);

    const H3 b = H3(bczz_r.x, bczz_g.x, bczz_b.x);
    const H3 c = H3(bczz_r.y, bczz_g.y, bczz_b.y);
    const H3 i = H3(ijfe_r.x, ijfe_g.x, ijfe_b.x);
    const H3 j = H3(ijfe_r.y, ijfe_g.y, ijfe_b.y);
    const H3 f = H3(ijfe_r.z, ijfe_g.z, ijfe_b.z);
    const H3 e = H3(ijfe_r.w, ijfe_g.w, ijfe_b.w);
    const H3 k = H3(klhg_r.x, klhg_g.x, klhg_b.x);
    const H3 l = H3(klhg_r.y, klhg_g.y, klhg_b.y);
    const H3 h = H3(klhg_r.z, klhg_g.z, klhg_b.z);
    const H3 g = H3(klhg_r.w, klhg_g.w, klhg_b.w);
    const H3 o = H3(zzon_r.z, zzon_g.z, zzon_b.z);
    const H3 n = H3(zzon_r.w, zzon_g.w, zzon_b.w);

    // The result is clamped to the range of the four nearest texels, which
    // keeps the negative lobe from ringing.
    const H3 min4 = min(Min3(f, g, j), k);
    const H3 max4 = max(Max3(f, g, j), k);

    H3 colour_sum = H3(0.0);
    float16_t weight_sum = H(0.0);
    Tap(colour_sum, weight_sum, H2(0.0, -1.0) - ppp, dir, len2, lob, clp, b);
    Tap(colour_sum, weight_sum, H2(1.0, -1.0) - ppp, dir, len2, lob, clp, c);
    Tap(colour_sum, weight_sum, H2(-1.0, 1.0) - ppp, dir, len2, lob, clp, i);
    Tap(colour_sum, weight_sum, H2(0.0, 1.0) - ppp, dir, len2, lob, clp, j);
    Tap(colour_sum, weight_sum, H2(0.0, 0.0) - ppp, dir, len2, lob, clp, f);
    Tap(colour_sum, weight_sum, H2(-1.0, 0.0) - ppp, dir, len2, lob, clp, e);
    Tap(colour_sum, weight_sum, H2(1.0, 1.0) - ppp, dir, len2, lob, clp, k);
    Tap(colour_sum, weight_sum, H2(2.0, 1.0) - ppp, dir, len2, lob, clp, l);
    Tap(colour_sum, weight_sum, H2(2.0, 0.0) - ppp, dir, len2, lob, clp, h);
    Tap(colour_sum, weight_sum, H2(1.0, 0.0) - ppp, dir, len2, lob, clp, g);
    Tap(colour_sum, weight_sum, H2(1.0, 2.0) - ppp, dir, len2, lob, clp, o);
    Tap(colour_sum, weight_sum, H2(0.0, 2.0) - ppp, dir, len2, lob, clp, n);
    return min(max4, max(min4, colour_sum / weight_sum));
}

#else // RCAS

#define RCAS_F1 float
#define RCAS_F3 vec3
#include "rcas_filter.glsl"

// Reads past the edges repeat the edge texel, as the sampler's clamp does
// for EASU.
vec3 Load(ivec2 p, ivec2 last) {
    return texelFetch(sampler2D(InputTexture, InputSampler), clamp(p, ivec2(0), last), 0).rgb;
}

#ifdef FRAME
#include "display_curve.glsl"
#endif

void Store(ivec2 p, vec3 colour) {
    if (Sample.x == 1u) {
        colour *= colour;
    }
#ifdef FRAME
    // Written into the frame as the post-processing pass would draw it:
    // Const1 holds its gamma (as float bits), HDR and sRGB-input words,
    // Const2 the picture rectangle.
    const vec2 uv = (vec2(p) + 0.5) / vec2(imageSize(OutputTexture));
    const vec4 texel = OutsidePicture(uv, uintBitsToFloat(Const2))
                           ? vec4(0.0, 0.0, 0.0, 1.0)
                           : PostProcess(vec4(colour, 1.0), uintBitsToFloat(Const1.x), Const1.y, Const1.z);
    imageStore(OutputTexture, p, texel);
#else
    imageStore(OutputTexture, p, vec4(colour, 1.0));
#endif
}

// Each invocation sharpens a 2 x 2 quad (d e over h i) from the crosses
// around its four pixels, twelve texels each read once:
//      a b
//    c d e f
//    g h i j
//      k l
void main() {
    const ivec2 last = textureSize(sampler2D(InputTexture, InputSampler), 0) - 1;
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy) * 2;
    const vec3 a = Load(p + ivec2(0, -1), last), b = Load(p + ivec2(1, -1), last);
    const vec3 c = Load(p + ivec2(-1, 0), last), d = Load(p, last), e = Load(p + ivec2(1, 0), last),
               f = Load(p + ivec2(2, 0), last);
    const vec3 g = Load(p + ivec2(-1, 1), last), h = Load(p + ivec2(0, 1), last), i = Load(p + ivec2(1, 1), last),
               j = Load(p + ivec2(2, 1), last);
    const vec3 k = Load(p + ivec2(0, 2), last), l = Load(p + ivec2(1, 2), last);
    // The sharpness as a float, in the first word.
    const float sharpness = uintBitsToFloat(Const0.x);
    Store(p, RcasFilter(a, c, d, e, h, sharpness));
    Store(p + ivec2(1, 0), RcasFilter(b, d, e, f, i, sharpness));
    Store(p + ivec2(0, 1), RcasFilter(d, g, h, i, k, sharpness));
    Store(p + ivec2(1, 1), RcasFilter(e, h, i, j, l, sharpness));
}

#endif

#ifdef EASU

void FilterAndStore(uvec2 pos) {
    H3 colour = Filter(pos);
    if (Sample.x == 1u) {
        colour *= colour;
    }
    imageStore(OutputTexture, ivec2(pos), vec4(vec3(colour), 1.0));
}

void main() {
    // The 8 x 8 square of the group's 64 invocations: x from bits 1 to 3,
    // y from bits 4, 5 and 0 of the index, so that neighbouring invocations
    // pair up vertically.
    const uint a = gl_LocalInvocationID.x;
    uvec2 pos = uvec2(bitfieldExtract(a, 1, 3), bitfieldInsert(bitfieldExtract(a, 3, 3), a, 0, 1)) +
                gl_WorkGroupID.xy * 16u;
    FilterAndStore(pos);
    pos.x += 8u;
    FilterAndStore(pos);
    pos.y += 8u;
    FilterAndStore(pos);
    pos.x -= 8u;
    FilterAndStore(pos);
}

#endif
