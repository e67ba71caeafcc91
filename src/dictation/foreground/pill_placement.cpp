#include "foreground/pill_placement.h"

#include <cmath>
#include <limits>

namespace pelmar::dictation {

std::int32_t roundSaturated(double value)
{
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(rounded);
}

Json PillTarget::toJson() const
{
    return Json::object({{"x", QJsonValue(x)}, {"y", QJsonValue(y)}, {"scale", QJsonValue(scale)}});
}

PillTarget placePill(const WorkArea& area, double scale)
{
    const std::int64_t width = roundSaturated(340 * scale);
    const std::int64_t height = roundSaturated(76 * scale);
    const std::int64_t margin = roundSaturated(28 * scale);
    const std::int64_t x = area.left + (std::int64_t(area.right) - area.left - width) / 2;  // truncates toward zero
    const std::int64_t y = std::int64_t(area.bottom) - (height + margin);
    return {roundSaturated(double(x)), roundSaturated(double(y)), scale};
}

}  // namespace pelmar::dictation
