#include "update/install_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd {
namespace {

using Lines = std::vector<std::string>;

// A journal is read up to its first line that is not whole and as written:
// the line a killed run was appending, or one changed since, ends it.
TEST(InstallJournalTest, ATornOrAlteredLineEndsTheJournal) {
  const std::string first = JournalLine("F\tC:\\uno\\\tC:\\uno\\g");
  const std::string second = JournalLine("B\tC:\\uno\\a.exe\tC:\\uno\\a.exe.1.qdlulir-vecchio");
  std::string altered = second;
  altered[12] = 'X';
  struct Case {
    const char* name;
    std::string content;
    Lines lines;
  } cases[] = {
      {"empty", "", {}},
      {"whole", first + second, {"F\tC:\\uno\\\tC:\\uno\\g", "B\tC:\\uno\\a.exe\tC:\\uno\\a.exe.1.qdlulir-vecchio"}},
      {"torn last line", first + second.substr(0, second.size() - 1), {"F\tC:\\uno\\\tC:\\uno\\g"}},
      {"torn in its check", first + second.substr(0, 5), {"F\tC:\\uno\\\tC:\\uno\\g"}},
      {"altered line", first + altered + first, {"F\tC:\\uno\\\tC:\\uno\\g"}},
      {"no check", "F\tC:\\uno\\\n", {}},
      {"an empty text", JournalLine("") + first, {"", "F\tC:\\uno\\\tC:\\uno\\g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalLines(c.content), c.lines);
  }
}

}  // namespace
}  // namespace qd
