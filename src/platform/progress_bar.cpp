/*
 * Works out the filled span of the progress bar in thousandths: a left-anchored fill, or a
 * bouncing block.
 */
#include "platform/progress_bar.h"

#include <cmath>

namespace qd {
namespace {

constexpr int kBlockPerMille = 200;
constexpr double kSweepSeconds = 1.5;

}  // namespace

BarPart ProgressBarPart(uint64_t done, uint64_t total, double seconds) {
  if (total > 0) {
    const double part = done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    return {0, static_cast<int>(part * 1000.0)};
  }
  // Phase runs from 0 to 2 every three seconds and folds back. At 2.25 s it is 1.5, folded to 0.5,
  // so the block spans 400 to 600.
  double phase = std::fmod(seconds < 0 ? 0.0 : seconds / kSweepSeconds, 2.0);
  if (phase > 1.0) phase = 2.0 - phase;
  const int from = static_cast<int>(phase * (1000 - kBlockPerMille));
  return {from, from + kBlockPerMille};
}

}  // namespace qd
