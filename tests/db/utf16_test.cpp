// The UTF-8 <-> UTF-16 conversion of the wide-character ODBC calls.
#include "platform/odbc/utf16.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(Utf16Test, RoundTripsEveryKindOfCharacter) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"C:\\dati\\DATI.MDB", u"C:\\dati\\DATI.MDB"},
      {"Qualità", u"Qualit\u00e0"},
      {"€ 1", u"\u20ac 1"},
      {"\xf0\x9d\x84\x9e", u"\U0001D11E"},        // outside the BMP: a surrogate pair
      {"\xef\xbf\xbf\xc2\x80", u"\uffff\u0080"},  // edges of the 3- and 2-byte forms
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16Test, MalformedInputBecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"\xe0 ", u"\ufffd "},                              // a lone Latin-1 byte
      {"\xc3", u"\ufffd"},                                // cut short at the end
      {"\xe2\x82", u"\ufffd\ufffd"},                      // cut short: each byte replaced
      {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong "/"
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},            // overlong in three bytes
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\x80x", u"\ufffdx"},                              // a stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.utf8));
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD83D))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace qd
