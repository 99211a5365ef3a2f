// The contrast-adaptive sharpener (RCAS) of the host sharpening pass on the
// CPU in double precision, as a reference for its shader: per pixel the
// 5-tap cross b (above), d (left), e (centre), f (right), h (below); the
// strongest negative lobe that keeps (w (b + d + f + h) + e) / (4 w + 1)
// within [0, 1] per channel (the weaker of the two limits), bounded by
// 0.25 - 1/16 and scaled by the sharpness. Edges of the input repeat, as
// EASU's reference's do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "easu_reference.h"

namespace rcas_reference {

using Rgb = std::array<double, 3>;

inline Rgb Pixel(const easu_reference::Image& in, double sharpness, std::uint32_t x, std::uint32_t y) {
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    const auto b = in.At(px, py - 1), d = in.At(px - 1, py), e = in.At(px, py), f = in.At(px + 1, py),
               h = in.At(px, py + 1);
    double lobe = -1.0;
    for (int c = 0; c < 3; ++c) {
        const double mn = std::min({b[c], d[c], f[c], h[c]});
        const double mx = std::max({b[c], d[c], f[c], h[c]});
        const double hit_min = mn / std::max(4.0 * mx, 1.0 / 16384.0);
        const double hit_max = (1.0 - mx) / std::min(4.0 * mn - 4.0, -1.0 / 16384.0);
        lobe = std::max(lobe, std::max(-hit_min, hit_max));
    }
    lobe = std::max(-(0.25 - 1.0 / 16.0), std::min(lobe, 0.0)) * sharpness;
    Rgb out{};
    for (int c = 0; c < 3; ++c) {
        out[c] = (lobe * (double{b[c]} + d[c] + f[c] + h[c]) + e[c]) / (4.0 * lobe + 1.0);
    }
    return out;
}

} // namespace rcas_reference
