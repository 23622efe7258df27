/*
 * Picks the window toolkit unless headless is asked for, and falls back to the headless one when
 * no window can be made.
 */
#include "platform/backends.h"
#include "platform/headless/headless_toolkit.h"

namespace qd {

std::unique_ptr<Toolkit> Backends::CreateToolkit(bool headless) {
  std::unique_ptr<Toolkit> toolkit;
  if (!headless) toolkit = CreateWindowToolkit();
  if (!toolkit) toolkit = std::make_unique<HeadlessToolkit>();
  return toolkit;
}

}  // namespace qd
