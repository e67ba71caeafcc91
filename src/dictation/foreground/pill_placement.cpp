/*
 * Computes the pill's position from a work area and a scale, saturating instead of overflowing,
 * and writes the result as JSON.
 */
#include "foreground/pill_placement.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pelmar::dictation {

std::int32_t roundSaturated(double value)
{
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // Casting an out-of-range double to an integer is undefined, so the limits, and infinities
    // with them, are caught before the cast.
    if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(rounded);
}

std::string PillTarget::toJson() const
{
    // The shortest text that reads back as the same double, as JSON writers print numbers.
    char number[32];
    // JSON has no infinity or NaN, so such a scale is written as 1.
    const auto written = std::to_chars(number, number + sizeof number, std::isfinite(scale) ? scale : 1.0);
    return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"scale\":"
           + std::string(number, written.ptr) + "}";
}

PillTarget placePill(const WorkArea& area, double scale)
{
    // For a work area 0 to 1920 wide with its bottom at 1040, scale 1.5 gives width 510, height
    // 114 and margin 42, so x is 705 and y is 884. The sums run in 64 bits so extreme edges cannot
    // overflow.
    const std::int64_t width = roundSaturated(340 * scale);
    const std::int64_t height = roundSaturated(76 * scale);
    const std::int64_t margin = roundSaturated(28 * scale);
    const std::int64_t x = area.left + (std::int64_t(area.right) - area.left - width) / 2;  // truncates toward zero
    const std::int64_t y = std::int64_t(area.bottom) - (height + margin);
    return {roundSaturated(double(x)), roundSaturated(double(y)), scale};
}

}  // namespace pelmar::dictation
