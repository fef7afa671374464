// The world the simulated sensor looks at: a walled yard with a few fixed
// obstacles and one vehicle that drives through it. The sensor sits at the
// origin, 1.5 m above the ground, x forward, y left, z up.
#pragma once

#include <cstdint>
#include <vector>

namespace kalvix::sim {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Hit {
    double range = 0.0;          // metres along the ray
    double reflectivity = 0.0;   // 0..1, of the surface that was hit
    double cos_incidence = 1.0;  // |cos| of the angle between ray and surface normal
};

class Scene {
public:
    static constexpr double kSensorHeight = 1.5;
    static constexpr double kMaxRange = 200.0;

    // The seed moves the fixed obstacles by up to half a metre so that
    // different seeds give different, but equally plausible, yards.
    explicit Scene(uint64_t seed);

    // Nearest surface along a unit direction at the given time since the
    // first frame. Always returns a hit: a ray that escapes everything gets
    // a faint return from a far boundary at kMaxRange.
    Hit Cast(const Vec3& direction, double time_s) const;

private:
    struct Box {
        Vec3 lo, hi;
        double reflectivity;
    };
    struct Cylinder {
        double cx, cy, radius, z_lo, z_hi;
        double reflectivity;
    };

    Box Vehicle(double time_s) const;

    std::vector<Box> boxes_;
    std::vector<Cylinder> cylinders_;
};

// Stateless pseudo-random numbers: the same (seed, a, b, c) always gives the
// same value, so any frame can be made on its own, in any order.
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0);
double Unit(uint64_t seed, uint64_t a, uint64_t b = 0, uint64_t c = 0);  // [0, 1)

}  // namespace kalvix::sim
