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

    // Cast in two parts, for a sensor whose rays point the same way in every
    // frame: what does not move (everything but the vehicle) is cast once
    // per ray, and a ray is cast against the vehicle only in frames where
    // the vehicle is where the ray crosses its lane ahead of the fixed
    // surface. Finish(d, CastFixed(d), t, LaneCrossing(d, CastFixed(d))) is
    // Cast(d, t), to the bit.
    struct Fixed {
        double t;  // nearest fixed surface, infinity for none
        double reflectivity;
        double cos_incidence;
    };
    struct Crossing {
        bool crosses = false;  // false: the vehicle is never the nearest surface on this ray
        double x_lo = 0.0;     // where along x the ray is in the lane, nearer than the fixed surface
        double x_hi = 0.0;
    };
    Fixed CastFixed(const Vec3& direction) const;
    Crossing LaneCrossing(const Vec3& direction, const Fixed& fixed) const;
    Hit Finish(const Vec3& direction, const Fixed& fixed, double time_s, const Crossing& lane) const;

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

// One round of Mix: a 64-bit finaliser.
inline uint64_t MixRound(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Unit in two steps, for the many values of a frame that share seed and a:
// UnitAfter(MixPrefix(seed, a), b, c) == Unit(seed, a, b, c).
inline uint64_t MixPrefix(uint64_t seed, uint64_t a) { return MixRound(MixRound(seed) ^ a); }
inline double UnitAfter(uint64_t prefix, uint64_t b, uint64_t c) {
    const uint64_t h = MixRound(MixRound(prefix ^ b) ^ c);
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace kalvix::sim
