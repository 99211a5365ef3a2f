// Colour helpers of the temporal resolves: a luma-weighted tonemap that keeps
// bright samples from dominating a blend, the YCoCg space the history is
// clipped in, and the clip towards a box's centre.

float TaaLuma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 TaaTonemap(vec3 c) {
    const vec3 m = max(c, vec3(0.0));
    return m / (1.0 + TaaLuma(m));
}

vec3 TaaUntonemap(vec3 c) {
    return c / max(1.0 - TaaLuma(c), 0.0001);
}

vec3 TaaToYCoCg(vec3 c) {
    return vec3(dot(c, vec3(0.25, 0.5, 0.25)), dot(c, vec3(0.5, 0.0, -0.5)), dot(c, vec3(-0.25, 0.5, -0.25)));
}

vec3 TaaFromYCoCg(vec3 c) {
    return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

bool TaaFinite(vec3 c) {
    return !any(isnan(c)) && !any(isinf(c));
}

bool TaaFinite(vec4 c) {
    return !any(isnan(c)) && !any(isinf(c));
}

// Moves h along the line to the box's centre until it lies inside the box;
// a point already inside stays.
vec3 TaaClipToBox(vec3 h, vec3 lo, vec3 hi) {
    const vec3 centre = 0.5 * (lo + hi);
    const vec3 extent = max(0.5 * (hi - lo), vec3(1e-5));
    const vec3 offset = h - centre;
    const vec3 units = abs(offset / extent);
    const float k = max(units.x, max(units.y, units.z));
    return k > 1.0 ? centre + offset / k : h;
}
