/*
 * Checks the sealed record text and its small parsers. Sealed appends a check line to lines that
 * each end in kRecordLineEnd. Unsealed gives those lines back, or refuses the whole record and
 * sets a reason. The hex, decimal, field, prefix and control-byte helpers are each held to the one
 * form they accept. The tests share no state.
 */
#include "update/record_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace qd {
namespace {

TEST(RecordTextTest, SealedLinesComeBackAsTheyWere) {
  const std::vector<std::vector<std::string>> cases = {
      {"header"},
      {"header", "", "a line with spaces", "crc=not the check line"},
      {"intestazione", "versione=1.2.0.11", "file=1 0000abcd STRUTOX.DAT"},
  };
  for (const std::vector<std::string>& lines : cases) {
    std::string text;
    // Every line, the empty one too, ends in kRecordLineEnd, so an empty line inside a record must
    // also come back as an empty string.
    for (const std::string& line : lines) text += line + kRecordLineEnd;
    SCOPED_TRACE(text);
    const std::string sealed = Sealed(text);
    EXPECT_EQ(sealed.rfind(text, 0), 0u);  // the lines as given, the check line after
    std::string why;
    // On refusal Unsealed returns nullopt and fills `why`; here `why` is streamed only if the
    // round trip fails.
    const std::optional<std::vector<std::string>> read = Unsealed(sealed, why);
    ASSERT_TRUE(read.has_value()) << why;
    // The line starting "crc=" in the middle comes back as data, so only the last line is read as
    // the check line.
    EXPECT_EQ(*read, lines);
  }
}

// A record cut short, changed, or with anything after its check line is
// set aside with a reason, never read in part.
TEST(RecordTextTest, DamagedRecordsAreRefused) {
  const std::string good = Sealed("header\r\nfile=1 0000abcd STRUTOX.DAT\r\n");
  // A record whose check digits hold a letter, to be written in capitals.
  std::string upper;
  // Seals "header 0", "header 1", … until the digits after the last "crc=" hold a letter a–f; an
  // all-digit check reads the same in capitals and would prove nothing.
  for (int n = 0; upper.empty() || upper.find_first_of("abcdef", upper.rfind("crc=")) ==
                                       std::string::npos;
       ++n)
    upper = Sealed("header " + std::to_string(n) + "\r\n");
  // Uppercases from just past "crc=" (4 characters) to the end; toupper leaves the closing CR LF
  // as it is.
  for (size_t i = upper.rfind("crc=") + 4; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string flipped = good;
  // XOR with 0x20 flips one bit of byte 2, the 'a' of "header", to 'A': a one-bit change the check
  // must catch.
  flipped[2] ^= 0x20;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no check line", "header\r\n"},
      {"the check line alone", "crc=00000000\r\n"},
      {"cut in the check line", good.substr(0, good.size() - 3)},
      {"last line end missing", good.substr(0, good.size() - 2)},
      {"a byte of the lines changed", flipped},
      {"a line after the check line", good + "file=2 00000000 TABELIX.DAT\r\n"},
      {"check digits in capitals", upper},
      {"bare LF line ends", "header\ncrc=" + CrcText(0) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(Unsealed(c.text, why).has_value());
    // Every refusal, whatever its cause, gives a non-empty reason.
    EXPECT_FALSE(why.empty());
  }
}

TEST(RecordTextTest, NumbersAreReadOnlyInTheirOneForm) {
  // Always eight lowercase hex digits, zero-padded.
  EXPECT_EQ(CrcText(0), "00000000");
  EXPECT_EQ(CrcText(0xDEADBEEF), "deadbeef");
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } hex[] = {
      {"00000000", true, 0},          {"deadbeef", true, 0xDEADBEEF},
      {"ffffffff", true, 0xFFFFFFFF}, {"DEADBEEF", false, 0},
      {"deadbee", false, 0},          {"deadbeef0", false, 0},
      {" eadbeef", false, 0},         {"-0000001", false, 0},
      {"0x00abcd", false, 0},         {"", false, 0},
  };
  for (const auto& c : hex) {
    SCOPED_TRACE(c.text);
    // Preset to 7 and compared only on success, so what a refused text leaves in `value` is not
    // pinned down.
    uint32_t value = 7;
    EXPECT_EQ(ParseHex8(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } decimal[] = {
      {"0", true, 0},
      {"0012", true, 12},
      {"9999999999999999999", true, 9999999999999999999u},  // 19 digits: still fits
      {"18446744073709551615", false, 0},                   // 20 digits: refused, not wrapped
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : decimal) {
    SCOPED_TRACE(c.text);
    uint64_t value = 7;
    // Leading zeros are accepted ("0012" gives 12); any sign, space or exponent is refused.
    EXPECT_EQ(ParseDecimal(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(RecordTextTest, FieldsAndPrefixes) {
  const struct {
    const char* text;
    size_t parts;
    std::vector<std::string> fields;
  } cases[] = {
      {"1 2 name with spaces", 3, {"1", "2", "name with spaces"}},
      {"1 2", 3, {"1", "2"}},
      {"one", 3, {"one"}},
      {"", 3, {""}},
      {"a  b", 3, {"a", "", "b"}},
      {"a b c", 1, {"a b c"}},
      {"a b ", 2, {"a", "b "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // At most `parts` fields split on single spaces, the last taking the rest with its spaces: "a
    // b " with 2 gives "a" and "b ", and two spaces in a row give an empty field.
    EXPECT_EQ(SplitFields(c.text, c.parts), c.fields);
  }

  std::string rest = "untouched";
  // On a match `rest` gets what follows the prefix, possibly empty.
  EXPECT_TRUE(StartsWith("url=http://a", "url=", rest));
  EXPECT_EQ(rest, "http://a");
  EXPECT_TRUE(StartsWith("url=", "url=", rest));
  EXPECT_EQ(rest, "");
  rest = "untouched";
  // A text shorter than the prefix, or one differing in case, fails and leaves `rest` as it was.
  EXPECT_FALSE(StartsWith("ur", "url=", rest));
  EXPECT_FALSE(StartsWith("URL=x", "url=", rest));
  EXPECT_EQ(rest, "untouched");

  // CR, tab, NUL and DEL all count as control bytes; bytes of 0x80 and above do not.
  EXPECT_TRUE(HasControl("a\rb"));
  EXPECT_TRUE(HasControl("tab\there"));
  EXPECT_TRUE(HasControl(std::string("nul\0", 4)));
  EXPECT_TRUE(HasControl("del\x7f"));
  EXPECT_FALSE(HasControl("W/\"5f-1a2b\" Sun, 13 Dec 2026"));
  EXPECT_FALSE(HasControl("caff\xc3\xa8"));  // UTF-8 bytes are not controls
}

}  // namespace
}  // namespace qd
