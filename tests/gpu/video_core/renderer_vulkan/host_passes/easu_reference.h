// FSR 1's edge-adaptive upsampler (EASU) on the CPU in single precision,
// written from the published algorithm (its FsrEasuF form) as a reference
// for the pass's half-precision shader: the 12 taps b c / e f g h / i j k l
// / n o around the output pixel's position in the input, the direction and
// edge length from the four bilinear corners, the stretched Lanczos-2
// window and the clamp to the four nearest texels. Edges of the input
// repeat, as the shader's clamp-to-edge sampler does.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace easu_reference {

using Rgb = std::array<float, 3>;

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgb> texels; // row by row

    Rgb At(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return texels[static_cast<std::size_t>(y) * width + x];
    }
};

// The algorithm's low-precision approximations of 1/a and 1/sqrt(a).
inline float RcpLo(float a) {
    return std::bit_cast<float>(0x7ef07ebbu - std::bit_cast<std::uint32_t>(a));
}
inline float RsqLo(float a) {
    return std::bit_cast<float>(0x5f347d74u - (std::bit_cast<std::uint32_t>(a) >> 1));
}

// Luma times two, as the algorithm weighs it: 0.5 r + g + 0.5 b.
inline float Luma(const Rgb& c) {
    return c[2] * 0.5f + (c[0] * 0.5f + c[1]);
}

// One bilinear corner of weight w: the '+' of a above, b left, c centre, d
// right, e below.
inline void Edge(float& dir_x, float& dir_y, float& len, float w, float a, float b, float c, float d, float e) {
    const float len_x = std::clamp(std::abs(d - b) * RcpLo(std::max(std::abs(d - c), std::abs(c - b))), 0.0f, 1.0f);
    dir_x += (d - b) * w;
    len += len_x * len_x * w;
    const float len_y = std::clamp(std::abs(e - a) * RcpLo(std::max(std::abs(e - c), std::abs(c - a))), 0.0f, 1.0f);
    dir_y += (e - a) * w;
    len += len_y * len_y * w;
}

// The output pixel (x, y) of an upscale of `in` to out_width x out_height.
inline Rgb Pixel(const Image& in, std::uint32_t out_width, std::uint32_t out_height, std::uint32_t x,
                 std::uint32_t y) {
    const float iw = static_cast<float>(in.width), ih = static_cast<float>(in.height);
    const float ow = static_cast<float>(out_width), oh = static_cast<float>(out_height);
    float ppx = static_cast<float>(x) * (iw * (1.0f / ow)) + ((iw * 0.5f) * (1.0f / ow) - 0.5f);
    float ppy = static_cast<float>(y) * (ih * (1.0f / oh)) + ((ih * 0.5f) * (1.0f / oh) - 0.5f);
    const float fx = std::floor(ppx), fy = std::floor(ppy);
    ppx -= fx;
    ppy -= fy;
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const Rgb b = in.At(ix, iy - 1), c = in.At(ix + 1, iy - 1);
    const Rgb e = in.At(ix - 1, iy), f = in.At(ix, iy), g = in.At(ix + 1, iy), h = in.At(ix + 2, iy);
    const Rgb i = in.At(ix - 1, iy + 1), j = in.At(ix, iy + 1), k = in.At(ix + 1, iy + 1), l = in.At(ix + 2, iy + 1);
    const Rgb n = in.At(ix, iy + 2), o = in.At(ix + 1, iy + 2);

    float dir_x = 0.0f, dir_y = 0.0f, len = 0.0f;
    Edge(dir_x, dir_y, len, (1.0f - ppx) * (1.0f - ppy), Luma(b), Luma(e), Luma(f), Luma(g), Luma(j));
    Edge(dir_x, dir_y, len, ppx * (1.0f - ppy), Luma(c), Luma(f), Luma(g), Luma(h), Luma(k));
    Edge(dir_x, dir_y, len, (1.0f - ppx) * ppy, Luma(f), Luma(i), Luma(j), Luma(k), Luma(n));
    Edge(dir_x, dir_y, len, ppx * ppy, Luma(g), Luma(j), Luma(k), Luma(l), Luma(o));

    float dir_r = dir_x * dir_x + dir_y * dir_y;
    const bool zero = dir_r < 1.0f / 32768.0f;
    dir_r = zero ? 1.0f : RsqLo(dir_r);
    dir_x = zero ? 1.0f : dir_x;
    dir_x *= dir_r;
    dir_y *= dir_r;
    len = len * 0.5f;
    len *= len;
    const float stretch = (dir_x * dir_x + dir_y * dir_y) * RcpLo(std::max(std::abs(dir_x), std::abs(dir_y)));
    const float len2_x = 1.0f + (stretch - 1.0f) * len;
    const float len2_y = 1.0f - 0.5f * len;
    const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
    const float clp = RcpLo(lob);

    Rgb sum{};
    float weight = 0.0f;
    const auto tap = [&](float off_x, float off_y, const Rgb& colour) {
        off_x -= ppx;
        off_y -= ppy;
        const float vx = (off_x * dir_x + off_y * dir_y) * len2_x;
        const float vy = (off_x * -dir_y + off_y * dir_x) * len2_y;
        const float d2 = std::min(vx * vx + vy * vy, clp);
        float wb = 2.0f / 5.0f * d2 - 1.0f;
        float wa = lob * d2 - 1.0f;
        wb *= wb;
        wa *= wa;
        wb = 25.0f / 16.0f * wb - (25.0f / 16.0f - 1.0f);
        const float w = wb * wa;
        for (int ch = 0; ch < 3; ++ch) {
            sum[ch] += colour[ch] * w;
        }
        weight += w;
    };
    tap(0, -1, b);
    tap(1, -1, c);
    tap(-1, 1, i);
    tap(0, 1, j);
    tap(0, 0, f);
    tap(-1, 0, e);
    tap(1, 1, k);
    tap(2, 1, l);
    tap(2, 0, h);
    tap(1, 0, g);
    tap(1, 2, o);
    tap(0, 2, n);

    Rgb out{};
    for (int ch = 0; ch < 3; ++ch) {
        const float lo = std::min({f[ch], g[ch], j[ch], k[ch]});
        const float hi = std::max({f[ch], g[ch], j[ch], k[ch]});
        out[ch] = std::min(hi, std::max(lo, sum[ch] / weight));
    }
    return out;
}

} // namespace easu_reference
