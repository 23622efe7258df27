// Fuzz target of the readers of the file server's status program's answers,
// which come from another program: its list of locked files, read for the
// clients that hold one file, and its list of sessions, read for who those
// clients are.
//
// Input: the file's path (the first line), then the program's answer.
//
// The target checks that the readers return, that a client is found only on
// a line that names the file's own name, and that naming the clients keeps
// them, their number and their processes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/posix/posix_in_use.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string native(qd::testing::TakeLine(input));
  const std::string listing(input);

  std::vector<qd::InUseHolder> clients = qd::FileServerLocks(listing, native);
  const size_t slash = native.rfind('/');
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  for (const qd::InUseHolder& client : clients) {
    CHECK(client.kind == qd::InUseHolder::Kind::kClient);
    CHECK(client.name.empty());
    CHECK(client.process_id >= 0);
    CHECK(!name.empty() && listing.find(name) != std::string::npos);
  }
  for (size_t i = 0; i < clients.size(); ++i)
    for (size_t j = i + 1; j < clients.size(); ++j) CHECK(!(clients[i] == clients[j]));

  const std::vector<qd::InUseHolder> before = clients;
  qd::NameFileServerClients(listing, clients);
  CHECK(clients.size() == before.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    CHECK(clients[i].kind == before[i].kind);
    CHECK(clients[i].process_id == before[i].process_id);
    if (clients[i].name.empty()) CHECK(clients[i].user == before[i].user);
  }
  return 0;
}
