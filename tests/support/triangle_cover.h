// Which pixel centres of a target a triangle covers, for the frame tests'
// expected pictures. The vertices are in clip space (w = 1) and reach the
// target through a viewport whose scale and offset are half its size, y
// down. The edge functions are evaluated in screen space in doubles: for
// vertices that land on fractions of a pixel with few bits (as the tests
// choose them), every product is exact, so a centre on an edge is found
// exactly and the answer for every other centre is the rasterizer's,
// whatever its fill rule.
#pragma once

#include <array>
#include <cstdint>

namespace kwtest {

class TriangleCover {
public:
    template <typename T>
    TriangleCover(const std::array<std::array<T, 2>, 3>& clip, std::uint32_t width_, std::uint32_t height_)
        : width(width_), height(height_) {
        for (int i = 0; i < 3; ++i) {
            screen[i] = {(static_cast<double>(clip[i][0]) + 1.0) * width / 2.0,
                         (static_cast<double>(clip[i][1]) + 1.0) * height / 2.0};
        }
    }

    // True when the centre of pixel (x, y) lies inside the triangle.
    bool Covers(std::uint32_t x, std::uint32_t y) const {
        const double e0 = Edge(0, x, y), e1 = Edge(1, x, y), e2 = Edge(2, x, y);
        return (e0 > 0 && e1 > 0 && e2 > 0) || (e0 < 0 && e1 < 0 && e2 < 0);
    }

    // The number of (pixel centre, edge) pairs where the centre lies exactly
    // on the edge: where a fill rule would decide.
    std::uint32_t CentresOnEdges() const {
        std::uint32_t on = 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                for (int e = 0; e < 3; ++e) {
                    on += Edge(e, x, y) == 0.0;
                }
            }
        }
        return on;
    }

    // The centroid's pixel.
    std::array<std::uint32_t, 2> Centroid() const {
        return {static_cast<std::uint32_t>((screen[0][0] + screen[1][0] + screen[2][0]) / 3.0),
                static_cast<std::uint32_t>((screen[0][1] + screen[1][1] + screen[2][1]) / 3.0)};
    }

private:
    // Twice the signed area of edge e's vertices and the centre of (x, y).
    double Edge(int e, std::uint32_t x, std::uint32_t y) const {
        const std::array<double, 2>& a = screen[e];
        const std::array<double, 2>& b = screen[(e + 1) % 3];
        const double cx = x + 0.5, cy = y + 0.5;
        return (b[0] - a[0]) * (cy - a[1]) - (b[1] - a[1]) * (cx - a[0]);
    }

    std::uint32_t width, height;
    std::array<std::array<double, 2>, 3> screen{};
};

} // namespace kwtest
