#include "platform/http.h"

#include <cstdlib>

namespace qd {

HttpLimits BuildHttpLimits(const char* cap_text) {
  HttpLimits limits;
  if (cap_text != nullptr && *cap_text != '\0') {
    char* end = nullptr;
    unsigned long long cap = std::strtoull(cap_text, &end, 10);
    if (*end == '\0' && cap > 0 && cap < limits.max_body_bytes) limits.max_body_bytes = cap;
  }
  return limits;
}

bool LowSpeedWatch::TooSlow(uint64_t elapsed_ms, uint64_t received) {
  const uint64_t window_ms = static_cast<uint64_t>(limits_.low_speed_seconds) * 1000;
  if (elapsed_ms >= samples_.back().ms + 250) samples_.push_back(Sample{elapsed_ms, received});
  // Keep one sample at least a window old, and everything after it.
  while (samples_.size() > 1 && elapsed_ms - samples_[1].ms >= window_ms) samples_.pop_front();
  const Sample& start = samples_.front();
  if (elapsed_ms - start.ms < window_ms) return false;
  // Bytes per second over the time since that sample, which is at least a window.
  const uint64_t moved = received - start.bytes;
  return moved * 1000 < limits_.low_speed_bytes * (elapsed_ms - start.ms);
}

std::string LowSpeedWatch::Reason() const {
  return "meno di " + std::to_string(limits_.low_speed_bytes) + " byte al secondo per " +
         std::to_string(limits_.low_speed_seconds) + " secondi";
}

bool AverageRateWatch::TooSlow(uint64_t elapsed_ms, uint64_t received) {
  if (received > 0 && !first_byte_ms_) first_byte_ms_ = elapsed_ms;
  if (elapsed_ms < static_cast<uint64_t>(limits_.average_after_seconds) * 1000) return false;
  if (!first_byte_ms_) return true;
  return received * 1000 < limits_.min_average_bytes * (elapsed_ms - *first_byte_ms_);
}

std::string AverageRateWatch::Reason() const {
  return "meno di " + std::to_string(limits_.min_average_bytes) +
         " byte al secondo in media dal primo byte, dopo " +
         std::to_string(limits_.average_after_seconds) + " secondi";
}

std::string TransferWatch::Broken(uint64_t elapsed_ms, uint64_t received) {
  // Both are told every look: the average counts from the first byte seen.
  const bool low_speed = low_speed_.TooSlow(elapsed_ms, received);
  const bool average = average_.TooSlow(elapsed_ms, received);
  if (low_speed) return low_speed_.Reason();
  if (average) return average_.Reason();
  return "";
}

std::string AnnouncedTooLarge(uint64_t announced, uint64_t cap) {
  return "il server annuncia " + std::to_string(announced) + " byte, oltre il limite di " +
         std::to_string(cap) + " byte";
}

std::string GrewTooLarge(uint64_t cap) {
  return "il contenuto supera il limite di " + std::to_string(cap) + " byte";
}

}  // namespace qd
