// Two known cameras for the camera-motion tests, one frame apart (a small
// translation and a small rotation), and the game's 864-byte camera block
// that carries one of them.
#pragma once

#include <array>
#include <cmath>

namespace kwtest::camera {

using Rows = std::array<std::array<double, 4>, 3>;

struct Camera {
    Rows view;    // world to view
    Rows inverse; // view to world
    std::array<double, 4> proj;
};

// A camera at `position` turned by `yaw` about y, then `pitch` about x.
inline Camera Make(double yaw, double pitch, std::array<double, 3> position, std::array<double, 4> proj) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    // Camera axes in world space (the columns of the camera-to-world rotation).
    const double r[3][3] = {{cy, sy * sp, sy * cp}, {0.0, cp, -sp}, {-sy, cy * sp, cy * cp}};
    Camera c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c.inverse[i][j] = r[i][j];
            c.view[i][j] = r[j][i];
        }
        c.inverse[i][3] = position[i];
        c.view[i][3] = -(r[0][i] * position[0] + r[1][i] * position[1] + r[2][i] * position[2]);
    }
    c.proj = proj;
    return c;
}

// A 60-degree vertical field of view at the probe's aspect, depth
// d = z_scale + offset / z (d = 1 at infinity).
constexpr double kAspect = 1283.0 / 721.0;
inline const double kProjY = 1.0 / std::tan(30.0 * 3.14159265358979323846 / 180.0);

inline Camera Previous() {
    return Make(0.0300, -0.0100, {0.300, 1.200, -0.500}, {kProjY / kAspect, kProjY, 1.0, -0.12});
}
inline Camera Current() {
    return Make(0.0303, -0.01015, {0.3005, 1.20025, -0.499}, {kProjY / kAspect, kProjY, 1.0, -0.1});
}

inline std::array<float, 216> Block(const Camera& c, float width = 1920.0f, float height = 1080.0f) {
    std::array<float, 216> b{};
    b[0] = 3000.0f;
    b[1] = 1.0f / 3000.0f;
    b[4] = width;
    b[5] = height;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            b[8 + 4 * i + j] = static_cast<float>(c.view[i][j]);
            b[180 + 4 * i + j] = static_cast<float>(c.inverse[i][j]);
        }
    }
    b[52] = static_cast<float>(c.proj[0]);
    b[57] = static_cast<float>(c.proj[1]);
    b[62] = static_cast<float>(c.proj[2]);
    b[63] = static_cast<float>(c.proj[3]);
    return b;
}

} // namespace kwtest::camera
