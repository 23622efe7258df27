// What an ordinary user is refused, tried where the tests run as root (as CI
// runs them): root reads and writes every file, so the attempt is made in a
// child that has given root's rights up.
#pragma once

#include <functional>
#include <string>

namespace qd::testing {

// The user and group a child of root becomes ("nobody").
constexpr unsigned kUnprivilegedId = 65534;

// Lets other users search and read every folder from `native_path` up to
// the root that they may not search, so that the child gets down to it.
void OpenTheWayDown(const std::string& native_path);

// Gives `native_path` to the child's user when this process is root (it is
// this process's own otherwise). False when that failed.
bool GiveToUnprivilegedUser(const std::string& native_path);

// Runs `body` in a child that, when this process is root, first drops the
// supplementary groups and becomes group and user kUnprivilegedId; a process
// that is not root runs it as itself. Returns what `body` returned. A child
// that could not give its rights up, threw, or did not end by itself gives a
// text starting "child: " instead. Test assertions inside `body` are lost
// with the child: report through the text.
std::string RunUnprivileged(const std::function<std::string()>& body);

}  // namespace qd::testing
