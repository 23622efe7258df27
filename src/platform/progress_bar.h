// Which part of the window's progress bar is filled (its place and colours
// are in form_design.h).
#pragma once

#include <cstdint>

namespace qd {

// The filled part, in thousandths of the bar's width.
struct BarPart {
  int from = 0;
  int to = 0;
  friend bool operator==(const BarPart&, const BarPart&) = default;
};

// `done` of `total` fills the bar from the left; with `total` 0 (size
// unknown) a block of a fifth of the bar sweeps from one end to the other
// and back, standing where it is `seconds` after the bar appeared.
BarPart ProgressBarPart(uint64_t done, uint64_t total, double seconds);

}  // namespace qd
