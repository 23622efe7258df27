/*
 * Turns one probe finding into a single log text. DescribeFinding picks a text for each kind; for
 * a held file it joins one DescribeHolder text per holder with "; ".
 */
#include "platform/in_use.h"

namespace qd {
namespace {

// An empty name falls back to a generic word, and a process id of 0 leaves out the "(processo N)"
// part.
std::string DescribeHolder(const InUseHolder& holder) {
  std::string text;
  if (holder.kind == InUseHolder::Kind::kProcess) {
    text = "in uso da ";
    text += holder.name.empty() ? "un processo" : holder.name;
  } else {
    text = "aperto dal file server per ";
    text += holder.name.empty() ? "un client" : holder.name;
    if (!holder.user.empty()) text += ", utente " + holder.user;
  }
  if (holder.process_id != 0) text += " (processo " + std::to_string(holder.process_id) + ")";
  return text;
}

}  // namespace

std::string DescribeFinding(const InUseFinding& finding) {
  switch (finding.kind) {
    case InUseFinding::Kind::kFree:
      return "libero";
    case InUseFinding::Kind::kHeld: {
      // A held file whose holders went unnamed still reads as in use.
      if (finding.holders.empty()) return "in uso da un programma";
      std::string text;
      for (size_t i = 0; i < finding.holders.size(); ++i) {
        if (i > 0) text += "; ";
        text += DescribeHolder(finding.holders[i]);
      }
      return text;
    }
    case InUseFinding::Kind::kNotWritable:
      return "non scrivibile (sola lettura o permessi)";
    case InUseFinding::Kind::kNoAnswer:
      return (finding.asked.empty() ? std::string("il file server") : finding.asked) +
             " non ha risposto in tempo";
    case InUseFinding::Kind::kStopped:
      return "controllo interrotto";
  }
  // Reached only for a kind value outside the enum.
  return "";
}

}  // namespace qd
