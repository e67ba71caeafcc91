#pragma once
// Where the dictation pill goes: centred at the bottom of the work area of the foreground
// window's monitor, 28 units above its bottom edge, in physical pixels.

#include <cstdint>
#include <string>

namespace pelmar::dictation {

struct WorkArea {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

struct PillTarget {
    std::int32_t x;
    std::int32_t y;
    double scale;

    std::string toJson() const;  // JSON text {"x", "y", "scale"}, in this order
    bool operator==(const PillTarget&) const = default;
};

// Rounds half away from zero into a 32-bit integer with saturation; not a number gives 0.
std::int32_t roundSaturated(double value);

PillTarget placePill(const WorkArea& area, double scale);

}  // namespace pelmar::dictation
