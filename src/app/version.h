#pragma once

namespace qd {
inline constexpr char kVersionText[] = "1.0.0";
}  // namespace qd
