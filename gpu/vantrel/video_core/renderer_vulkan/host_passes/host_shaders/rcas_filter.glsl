// The contrast-adaptive sharpener's arithmetic over a 5-tap cross: the
// negative lobe is limited so the result stays within the cross's range per
// channel. Shared by the host sharpening pass (half precision) and the
// upscaler's sharpening pass (single precision, with the noise term).
//
// The includer may define, before the include:
//   RCAS_F1, RCAS_F3   scalar and vector type (default: the 16-bit types,
//                      which the includer then enables);
//   RCAS_RCP(x)        the reciprocal of the final normalisation (default:
//                      an exact division);
//   RCAS_DENOISE       weakens the lobe where the cross's luma looks like
//                      noise rather than an edge.
//    b
//  d e f
//    h
#ifndef RCAS_F1
#define RCAS_F1 float16_t
#define RCAS_F3 f16vec3
#endif
#ifndef RCAS_RCP
#define RCAS_RCP(x) (RCAS_F1(1.0) / (x))
#endif

#ifdef RCAS_DENOISE
// Luma in units of green: blue and red count half.
RCAS_F1 RcasLuma(RCAS_F3 c) {
    return c.b * RCAS_F1(0.5) + (c.r * RCAS_F1(0.5) + c.g);
}
#endif

RCAS_F3 RcasFilter(RCAS_F3 b, RCAS_F3 d, RCAS_F3 e, RCAS_F3 f, RCAS_F3 h, RCAS_F1 sharpness) {
    // The strongest negative lobe: beyond it the cross would ring visibly.
    const RCAS_F1 limit = RCAS_F1(0.25 - 1.0 / 16.0);
    // The ring's range per channel.
    const RCAS_F3 mn4 = min(min(b, min(d, f)), h);
    const RCAS_F3 mx4 = max(max(b, max(d, f)), h);
    // The lobe w (negative) at which the result (w (b + d + f + h) + e) /
    // (4 w + 1) would reach 0 or 1; the weaker of the two is kept. The
    // bounds on the divisors keep a black or white ring from giving 0 / 0.
    const RCAS_F3 hit_min = mn4 / max(RCAS_F1(4.0) * mx4, RCAS_F3(RCAS_F1(1.0 / 16384.0)));
    const RCAS_F3 hit_max =
        (RCAS_F3(1.0) - mx4) / min(RCAS_F1(4.0) * mn4 - RCAS_F1(4.0), RCAS_F3(RCAS_F1(-1.0 / 16384.0)));
    const RCAS_F3 lobe3 = max(-hit_min, hit_max);
    RCAS_F1 lobe = max(-limit, min(max(lobe3.r, max(lobe3.g, lobe3.b)), RCAS_F1(0.0))) * sharpness;
#ifdef RCAS_DENOISE
    const RCAS_F1 bl = RcasLuma(b);
    const RCAS_F1 dl = RcasLuma(d);
    const RCAS_F1 el = RcasLuma(e);
    const RCAS_F1 fl = RcasLuma(f);
    const RCAS_F1 hl = RcasLuma(h);
    // How far the centre stands out of its cross, against the cross's
    // luma range: a lone outlier is noise and is sharpened half as much.
    RCAS_F1 nz = RCAS_F1(0.25) * bl + RCAS_F1(0.25) * dl + RCAS_F1(0.25) * fl + RCAS_F1(0.25) * hl - el;
    const RCAS_F1 range = max(max(max(bl, dl), max(el, fl)), hl) - min(min(min(bl, dl), min(el, fl)), hl);
    nz = clamp(abs(nz) * RCAS_RCP(range), RCAS_F1(0.0), RCAS_F1(1.0));
    lobe *= RCAS_F1(-0.5) * nz + RCAS_F1(1.0);
#endif
    return (lobe * (b + d + f + h) + e) * RCAS_RCP(RCAS_F1(4.0) * lobe + RCAS_F1(1.0));
}
