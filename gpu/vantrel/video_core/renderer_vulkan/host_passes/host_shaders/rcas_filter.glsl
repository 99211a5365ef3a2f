// The contrast-adaptive sharpener's arithmetic over a 5-tap cross, in half
// precision: the negative lobe is limited so the result stays within the
// cross's range per channel. Shared by the host sharpening pass and the
// upscaler's sharpening pass; the includer enables the 16-bit types.
//    b
//  d e f
//    h
f16vec3 RcasFilter(f16vec3 b, f16vec3 d, f16vec3 e, f16vec3 f, f16vec3 h, float16_t sharpness) {
    // The strongest negative lobe: beyond it the cross would ring visibly.
    const float16_t limit = float16_t(0.25 - 1.0 / 16.0);
    // The ring's range per channel.
    const f16vec3 mn4 = min(min(b, min(d, f)), h);
    const f16vec3 mx4 = max(max(b, max(d, f)), h);
    // The lobe w (negative) at which the result (w (b + d + f + h) + e) /
    // (4 w + 1) would reach 0 or 1; the weaker of the two is kept. The
    // bounds on the divisors keep a black or white ring from giving 0 / 0.
    const f16vec3 hit_min = mn4 / max(float16_t(4.0) * mx4, f16vec3(float16_t(1.0 / 16384.0)));
    const f16vec3 hit_max =
        (f16vec3(1.0) - mx4) / min(float16_t(4.0) * mn4 - float16_t(4.0), f16vec3(float16_t(-1.0 / 16384.0)));
    const f16vec3 lobe3 = max(-hit_min, hit_max);
    const float16_t lobe =
        max(-limit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), float16_t(0.0))) * sharpness;
    return (lobe * (b + d + f + h) + e) / (float16_t(4.0) * lobe + float16_t(1.0));
}
