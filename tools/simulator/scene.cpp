#include "scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kalvix::sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Serves both as the smallest distance that counts as a hit and as the limit below which a
// direction component is treated as parallel to a plane.
constexpr double kEpsilon = 1e-9;

// The yard: 60 m along x, 40 m across y, walls 16 m high.
constexpr double kYardXLo = -20.0;
constexpr double kYardXHi = 40.0;
constexpr double kYardYLo = -20.0;
constexpr double kYardYHi = 20.0;
// The sensor is the origin, so the ground lies at z = -1.5 and the wall tops at 14.5.
constexpr double kGroundZ = -Scene::kSensorHeight;
constexpr double kWallTopZ = kGroundZ + 16.0;

constexpr double kGroundReflectivity = 0.22;
constexpr double kWallReflectivity = 0.55;
constexpr double kFarReflectivity = 0.04;

// The vehicle drives along y = 3 m at 8 m/s and reappears at the start of
// its lane once it reaches the far end.
constexpr double kVehicleSpeed = 8.0;
// The rear of the vehicle runs from x = -16 to just short of 34. With its 4.5 m length the front
// stays below 38.5, inside the wall at x = 40.
constexpr double kLaneStart = -16.0;
constexpr double kLaneLength = 50.0;
constexpr double kVehicleLength = 4.5;
constexpr double kVehicleWidth = 1.8;
constexpr double kVehicleHeight = 1.5;
constexpr double kVehicleLaneY = 3.0;
constexpr double kVehicleReflectivity = 0.9;

struct Candidate {
    double t = kInf;
    double reflectivity = 0.0;
    double cos_incidence = 1.0;

    // Starting from infinity, the first valid offer wins; on a tie the earlier one stays. The sign
    // of the cosine is dropped, so callers need not care which way a normal points.
    void Offer(double t_new, double refl, double cos_inc) {
        if (t_new > kEpsilon && t_new < t) {
            t = t_new;
            reflectivity = refl;
            cos_incidence = std::fabs(cos_inc);
        }
    }
};

// Ray from the origin against an axis-aligned box (slab method). Returns the
// entry distance and the direction component along the entry face normal.
bool IntersectBox(const Vec3& d, const Vec3& lo, const Vec3& hi, double& t_hit, double& cos_inc) {
    const double o[3] = {0.0, 0.0, 0.0};
    const double dir[3] = {d.x, d.y, d.z};
    const double bl[3] = {lo.x, lo.y, lo.z};
    const double bh[3] = {hi.x, hi.y, hi.z};
    double t_near = -kInf;
    double t_far = kInf;
    int axis_near = -1;
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this pair of planes can hit only if the origin lies between them.
        // Dividing by the tiny component would give useless distances.
        if (std::fabs(dir[a]) < kEpsilon) {
            if (o[a] < bl[a] || o[a] > bh[a]) {
                return false;
            }
            continue;
        }
        double t0 = (bl[a] - o[a]) / dir[a];
        double t1 = (bh[a] - o[a]) / dir[a];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        // The ray is inside the box from its latest entry to its earliest exit. For direction
        // (0.8, -0.6, 0) and a box with x 8..14 and y -9..-6.5, x gives 10..17.5 and y gives
        // 10.83..15, so the hit is at 10.83 on the y face.
        if (t0 > t_near) {
            t_near = t0;
            axis_near = a;
        }
        t_far = std::min(t_far, t1);
        if (t_near > t_far) {
            return false;
        }
    }
    // An entry at or behind the origin means the box is behind the sensor or around it, and both
    // count as a miss.
    if (t_far <= kEpsilon || t_near <= kEpsilon || axis_near < 0) {
        return false;
    }
    t_hit = t_near;
    cos_inc = dir[axis_near];
    return true;
}

// Tries the side, then the top, and keeps the nearer. On a miss the outputs are left untouched.
bool IntersectCylinder(const Vec3& d, double cx, double cy, double radius, double z_lo, double z_hi, double& t_hit,
                       double& cos_inc) {
    // Side: |(t·d.xy) - c|² = r².
    const double a = d.x * d.x + d.y * d.y;
    double best = kInf;
    double best_cos = 1.0;
    // A nearly vertical ray has no usable quadratic, since the root is divided by a; it can still
    // meet the top.
    if (a > kEpsilon) {
        const double b = -2.0 * (d.x * cx + d.y * cy);
        const double c = cx * cx + cy * cy - radius * radius;
        const double disc = b * b - 4.0 * a * c;
        if (disc >= 0.0) {
            // The smaller root is the near side. With direction (1, 0, 0), centre (5, 0) and
            // radius 1, b = -10, c = 24 and disc = 4, so t = 4.
            const double t = (-b - std::sqrt(disc)) / (2.0 * a);
            const double z = t * d.z;
            if (t > kEpsilon && z >= z_lo && z <= z_hi) {
                const double nx = (t * d.x - cx) / radius;
                const double ny = (t * d.y - cy) / radius;
                best = t;
                best_cos = d.x * nx + d.y * ny;
            }
        }
    }
    // Top cap, seen from above when the sensor is higher than the cylinder.
    if (std::fabs(d.z) > kEpsilon) {
        const double t = z_hi / d.z;
        if (t > kEpsilon && t < best) {
            const double px = t * d.x - cx;
            const double py = t * d.y - cy;
            if (px * px + py * py <= radius * radius) {
                best = t;
                best_cos = d.z;
            }
        }
    }
    if (best == kInf) {
        return false;
    }
    t_hit = best;
    cos_inc = best_cos;
    return true;
}

}  // namespace

uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
    // Rounds of a 64-bit finaliser over the inputs folded in one by one.
    uint64_t h = MixRound(seed);
    h = MixRound(h ^ a);
    h = MixRound(h ^ b);
    return MixRound(h ^ c);
}

// Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The largest
// result is therefore just under 1.
double Unit(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
    return static_cast<double>(Mix(seed, a, b, c) >> 11) * (1.0 / 9007199254740992.0);
}

Scene::Scene(uint64_t seed) {
    // Gives -0.5 up to but not including 0.5. Boxes use n = 0..7 and cylinders 20..23; a reused n
    // would tie two shifts together.
    auto jitter = [seed](uint64_t n) { return Unit(seed, 0x5CE9E, n) - 0.5; };
    auto box = [&](uint64_t n, double x0, double y0, double x1, double y1, double height, double refl) {
        // Both corners get the same shift, so a box moves without changing size.
        const double dx = jitter(2 * n);
        const double dy = jitter(2 * n + 1);
        boxes_.push_back(Box{{x0 + dx, y0 + dy, kGroundZ}, {x1 + dx, y1 + dy, kGroundZ + height}, refl});
    };
    box(0, 8.0, -9.0, 14.0, -6.5, 2.6, 0.7);    // shipping container
    box(1, -12.0, 5.0, -9.0, 8.0, 2.0, 0.6);    // stack of pallets
    box(2, 20.0, 10.0, 21.0, 11.0, 7.5, 0.45);  // concrete pillar
    box(3, 28.0, -4.0, 31.0, 1.0, 1.2, 0.35);   // low wall segment
    cylinders_.push_back(Cylinder{5.0 + jitter(20), 6.0 + jitter(21), 0.4, kGroundZ, kGroundZ + 4.0, 0.4});     // post
    cylinders_.push_back(Cylinder{-6.0 + jitter(22), -10.0 + jitter(23), 1.2, kGroundZ, kGroundZ + 3.0, 0.5});  // tank
}

Scene::Box Scene::Vehicle(double time_s) const {
    // At 7 s the vehicle has gone 56 m, which wraps to 6 and puts its rear at x = -10. fmod keeps
    // the sign, so a negative time would place it before the lane start.
    const double travelled = std::fmod(kVehicleSpeed * time_s, kLaneLength);
    const double x0 = kLaneStart + travelled;
    return Box{{x0, kVehicleLaneY - kVehicleWidth / 2, kGroundZ},
               {x0 + kVehicleLength, kVehicleLaneY + kVehicleWidth / 2, kGroundZ + kVehicleHeight},
               kVehicleReflectivity};
}

Scene::Fixed Scene::CastFixed(const Vec3& d) const {
    Candidate best;
    if (d.z < -kEpsilon) {
        best.Offer(kGroundZ / d.z, kGroundReflectivity, d.z);
    }
    // The walls are met from inside the yard: the nearest exit of its slabs.
    double wall_t = kInf;
    double wall_cos = 1.0;
    auto wall = [&](double component, double lo, double hi) {
        if (std::fabs(component) < kEpsilon) {
            return;
        }
        const double t_exit = (component > 0.0 ? hi : lo) / component;
        if (t_exit < wall_t) {
            wall_t = t_exit;
            wall_cos = component;
        }
    };
    wall(d.x, kYardXLo, kYardXHi);
    wall(d.y, kYardYLo, kYardYHi);
    if (wall_t < kInf && wall_t * d.z <= kWallTopZ) {
        best.Offer(wall_t, kWallReflectivity, wall_cos);
    }
    double t = 0.0;
    double cos_inc = 1.0;
    for (const Box& b : boxes_) {
        if (IntersectBox(d, b.lo, b.hi, t, cos_inc)) {
            best.Offer(t, b.reflectivity, cos_inc);
        }
    }
    for (const Cylinder& c : cylinders_) {
        if (IntersectCylinder(d, c.cx, c.cy, c.radius, c.z_lo, c.z_hi, t, cos_inc)) {
            best.Offer(t, c.reflectivity, cos_inc);
        }
    }
    return Fixed{best.t, best.reflectivity, best.cos_incidence};
}

Scene::Crossing Scene::LaneCrossing(const Vec3& d, const Fixed& fixed) const {
    // The part of the ray inside the lane's y and z bounds, before the fixed
    // surface: wherever the vehicle is hit, it is hit there, at an x the
    // vehicle covers. A millimetre of margin holds the rounding of either
    // computation many times over.
    constexpr double kMargin = 1e-3;
    double t_in = 0.0;
    double t_out = fixed.t;
    auto slab = [&](double component, double lo, double hi) {
        if (std::fabs(component) < kEpsilon) {
            if (lo > 0.0 || hi < 0.0) {
                t_out = -kInf;  // runs beside the slab, never in it
            }
            return;
        }
        double t0 = lo / component;
        double t1 = hi / component;
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        t_in = std::max(t_in, t0);
        t_out = std::min(t_out, t1);
    };
    slab(d.y, kVehicleLaneY - kVehicleWidth / 2, kVehicleLaneY + kVehicleWidth / 2);
    slab(d.z, kGroundZ, kGroundZ + kVehicleHeight);
    Crossing c;
    if (!(t_in <= t_out)) {
        return c;
    }
    const double x0 = d.x * t_in;
    const double x1 = d.x * t_out;
    c.crosses = true;
    c.x_lo = std::min(x0, x1) - kMargin;
    c.x_hi = std::max(x0, x1) + kMargin;
    return c;
}

Hit Scene::Finish(const Vec3& d, const Fixed& fixed, double time_s, const Crossing& lane) const {
    Candidate best;
    best.t = fixed.t;
    best.reflectivity = fixed.reflectivity;
    best.cos_incidence = fixed.cos_incidence;
    if (lane.crosses) {
        const Box vehicle = Vehicle(time_s);
        double t = 0.0;
        double cos_inc = 1.0;
        if (vehicle.hi.x >= lane.x_lo && vehicle.lo.x <= lane.x_hi &&
            IntersectBox(d, vehicle.lo, vehicle.hi, t, cos_inc)) {
            best.Offer(t, vehicle.reflectivity, cos_inc);
        }
    }

    Hit hit;
    if (best.t <= kMaxRange) {
        hit.range = best.t;
        hit.reflectivity = best.reflectivity;
        hit.cos_incidence = best.cos_incidence;
    } else {
        hit.range = kMaxRange;
        hit.reflectivity = kFarReflectivity;
        hit.cos_incidence = 1.0;
    }
    return hit;
}

Hit Scene::Cast(const Vec3& d, double time_s) const {
    const Fixed fixed = CastFixed(d);
    Crossing everywhere;
    everywhere.crosses = true;
    everywhere.x_lo = -kInf;
    everywhere.x_hi = kInf;
    return Finish(d, fixed, time_s, everywhere);
}

}  // namespace kalvix::sim
