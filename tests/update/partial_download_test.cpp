/*
 * Tests the record kept for a partly downloaded package. FormatPartial's text must parse back to
 * the same record, and text that is damaged, cut short, from another header or inconsistent is
 * refused with its reason. UnusableLeftover lets a leftover go on only for the same address with
 * some but not all of the record's bytes.
 */
#include "update/partial_download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/record_text.h"

namespace qd {
namespace {

const std::string kUrl = "http://aggiornamenti.example/trvcont/VUVidedi.zip";

TEST(PartialRecordTest, ReadsBackWhatItWroteAndNothingChanged) {
  const PartialRecord record{kUrl, "\"v1\"", {"\"v1\"", "Sun, 06 Nov 2026 08:49:37 GMT"}, 83361234};
  const std::string text = FormatPartial(record);
  std::string why;
  std::optional<PartialRecord> parsed = ParsePartial(text, why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(*parsed, record);

  // Edits the first match but keeps the old check line, so the check line no longer fits the
  // content.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Formatted again, the check line fits, so any refusal must come from the content itself.
  auto resealed = [](PartialRecord r) { return FormatPartial(r); };
  PartialRecord no_length = record, foreign_validator = record;
  no_length.length = 0;
  // "v0" matches neither the ETag "v1" nor the date, so If-Range names no validator of the answer.
  foreign_validator.if_range = "\"v0\"";
  struct Case {
    std::string what;
    std::string text;
    std::string why;
  } cases[] = {
      {"a byte changed", with("83361234", "83361235"), "la riga di controllo non corrisponde al contenuto"},
      {"cut short", text.substr(0, text.size() / 2), "manca la riga di controllo"},
      {"a length of nothing", resealed(no_length), "lunghezza non valida"},
      {"an If-Range that is none of the answer's validators", resealed(foreign_validator),
       "nessun validatore utilizzabile"},
      {"another header", Sealed("qdLuLir pacchetto ricordato 1\r\n"), "intestazione non riconosciuta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared each time, so the reason compared is this case's own.
    why.clear();
    EXPECT_FALSE(ParsePartial(c.text, why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(UnusableLeftoverTest, OnlySomeButNotAllBytesOfTheSameAddressGoOn) {
  // With a length of 1000, only 1 to 999 bytes can be resumed; 0 and 1000 or more are refused.
  const PartialRecord record{kUrl, "\"v1\"", {"\"v1\"", ""}, 1000};
  struct Row {
    const char* what;
    std::string url;
    std::optional<uint64_t> bytes;
    std::optional<std::string> why;
  } rows[] = {
      {"some of the bytes", kUrl, 1, std::nullopt},
      {"all but one", kUrl, 999, std::nullopt},
      {"another address", "http://altro.example/VUVidedi.zip", 500,
       "riguarda un altro indirizzo (" + kUrl + ")"},
      {"no file of bytes", kUrl, std::nullopt, "nessun byte scaricato"},
      {"no byte", kUrl, 0, "nessun byte scaricato"},
      {"every byte", kUrl, 1000, "la dimensione non è quella di un file incompleto"},
      {"more than every byte", kUrl, 1001, "la dimensione non è quella di un file incompleto"},
  };
  // A nullopt reason means the leftover is usable.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(UnusableLeftover(record, row.bytes, row.url), row.why);
  }
}

}  // namespace
}  // namespace qd
