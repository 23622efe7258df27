// Entry names: wildcards, the safety checks after the transforms, code pages;
// and the line-end conversion of text entries.
#include <gtest/gtest.h>

#include "support_lib/temp_dir.h"
#include "ziplib/unzip_codes.h"
#include "ziplib/zip_archive.h"
#include "ziplib/zip_decode.h"
#include "ziplib/zip_names.h"
#include "ziplib_test_support.h"

namespace qd::ziplib::testing {
namespace {

// Each row holds pattern, name, whether case matters and the expected result. Matching covers the
// whole name, so "x" does not match "xx".
TEST(Wildcards, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool case_sensitive;
    bool match;
  };
  // The rows show "*" crossing "/", backslash and slash matching each other in the pattern or the
  // name, case folding that reaches non-ASCII letters, and an empty pattern matching an empty
  // name. The name of all "a" has no "b", so "*a*a*a*a*a*b" must fail however the stars are
  // placed.
  const Case cases[] = {
      {"*", "", false, true},
      {"*", "a/b/c", false, true},
      {"a*c", "abbbc", false, true},
      {"a*c", "abbbd", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"a?c", "àbc", false, false},
      {"?bc", "àbc", false, true},  // "?" is one character, not one byte
      {"*.TXT", "dir/file.txt", false, true},
      {"*.TXT", "dir/file.txt", true, false},
      {"CITTÀ/*", "città/x", false, true},
      {"CITTÀ/*", "città/x", true, false},
      {"dir\\*", "dir/x", false, true},
      {"dir/x", "dir\\x", false, true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
      {"**x", "yyx", false, true},
      {"x", "xx", false, false},
      {"", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(EntryNameMatch(c.pattern, c.name, c.case_sensitive), c.match);
  }
}

// Each row runs MakeOutputPath and expects either a non-empty problem text (joined is nullptr) or
// an empty one plus the joined path. Dropping folders and replacing blanks come before the checks,
// so "../x.txt" passes once its folder part is gone.
TEST(OutputPaths, TransformsComeBeforeTheChecks) {
  struct Case {
    const char* name;
    bool folder_entry, use_folders, underscores;
    const char* joined;  // nullptr: refused
  };
  // A folder entry yields its own path, or "" when folders are dropped or the name is only "./".
  // Refused: a trailing "/" on a non-folder entry, an empty name, "/", and device names such as
  // "COM1" or "nul". "com10" and "console" pass.
  const Case cases[] = {
      {"a/b/c.txt", false, true, false, "a/b/c.txt"},
      {"a\\b\\c.txt", false, true, false, "a/b/c.txt"},
      {"a/b/c.txt", false, false, false, "c.txt"},
      {"./a/./b.txt", false, true, false, "a/b.txt"},
      {"../x.txt", false, false, false, "x.txt"},  // folders dropped first
      {"../x.txt", false, true, false, nullptr},
      {"a b/c d.txt", false, true, true, "a_b/c_d.txt"},
      {"a /c.txt", false, true, false, nullptr},
      {"a /c.txt", false, true, true, "a_/c.txt"},  // the blank is gone before the check
      {"dir/", true, true, false, "dir"},
      {"dir/", true, false, false, ""},
      {"./", true, true, false, ""},
      {"", false, true, false, nullptr},
      {"/", true, true, false, nullptr},
      {"dir/", false, true, false, nullptr},
      {"COM1.txt", false, true, false, nullptr},
      {"com10.txt", false, true, false, "com10.txt"},
      {"console.txt", false, true, false, "console.txt"},
      {"a/nul", false, false, false, nullptr},
      {"ok..txt", false, true, false, "ok..txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputPath path;
    std::string problem =
        MakeOutputPath(c.name, c.folder_entry, c.use_folders, c.underscores, &path);
    if (c.joined == nullptr) {
      EXPECT_FALSE(problem.empty());
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(path.Joined(), c.joined);
    }
  }
}

TEST(Names, Cp437AndUnicodePathFields) {
  qd::testing::TempDir tmp;
  // Names stored without the UTF-8 flag: from a DOS host in code page 437;
  // from a Unix host as UTF-8 bytes; and one with a Unicode path field.
  Python(tmp.Path(), R"PY(
def raw_name_zip(path, raw, host, extra=b''):
    zi = zipfile.ZipInfo('P' * len(raw))
    zi.create_system = host
    zi.extra = extra
    write_zip(path, [(zi, b'x')])
    data = open(path, 'rb').read().replace(zi.filename.encode(), raw)
    open(path, 'wb').write(data)
raw_name_zip('dos.zip', b'caf\x82.txt', 0)
raw_name_zip('unix.zip', 'café.txt'.encode(), 3)
utf = 'naïve.txt'.encode()
extra = struct.pack('<HHB', 0x7075, 5 + len(utf), 1) + struct.pack('<I', zlib.crc32(b'naive.txt')) + utf
raw_name_zip('unicode.zip', b'naive.txt', 0, extra)
)PY");
  struct Case {
    const char* archive;
    const char* path;
  };
  // Each archive has one entry. dos.zip and unix.zip store different raw bytes for the same
  // expected name. unicode.zip stores "naive.txt" raw but must list the name from its Unicode path
  // extra field (id 0x7075: version 1, CRC of the raw name, then the UTF-8 name).
  for (const Case& c : {Case{"dos.zip", "café.txt"}, Case{"unix.zip", "café.txt"},
                        Case{"unicode.zip", "naïve.txt"}}) {
    SCOPED_TRACE(c.archive);
    Request request;
    request.archive = tmp.Sub(c.archive);
    request.options.ListOnly = 1;
    Session session;
    ASSERT_EQ(RunRequest(request, &session), kUnzipOk) << session.AllText();
    ASSERT_EQ(session.entries.size(), 1u);
    EXPECT_EQ(session.entries[0].path, c.path);
  }
}

// Feeds text to a CrLfSink in chunks of every size, so that CR LF pairs fall
// across chunk boundaries.
TEST(CrLf, ConversionDoesNotDependOnChunkBoundaries) {
  // Keeps every byte passed on and never fails, so the test sees exactly what CrLfSink forwards.
  class Collect : public ByteSink {
   public:
    bool Put(const uint8_t* data, size_t length, std::string*) override {
      out.append(reinterpret_cast<const char*>(data), length);
      return true;
    }
    std::string out;
  };
  // The input holds CR LF, a lone LF, a lone CR, CR followed by CR LF, and a trailing CR, and each
  // becomes CR LF. So "d\r\r\n" turns into "d\r\n\r\n", and the final "\r" becomes "\r\n".
  const std::string input = "a\r\nb\nc\rd\r\r\n\n\re\r";
  const std::string expected = "a\r\nb\r\nc\r\nd\r\n\r\n\r\n\r\ne\r\n";
  // A chunk of 1 splits every CR LF pair; the largest chunk passes the whole input at once.
  for (size_t chunk = 1; chunk <= input.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    Collect collect;
    CrLfSink sink(&collect, true);
    std::string error;
    for (size_t i = 0; i < input.size(); i += chunk) {
      std::string piece = input.substr(i, chunk);
      ASSERT_TRUE(sink.Put(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &error));
    }
    // The final lone CR has no byte after it, so its CR LF shows up only once Finish has run.
    ASSERT_TRUE(sink.Finish(&error));
    EXPECT_EQ(collect.out, expected);
  }
  // Seven bytes, since "è" takes two in UTF-8. Non-ASCII bytes, tab, form feed and byte 0x1A count
  // as text; NUL or 0x02 does not.
  EXPECT_TRUE(LooksLikeText(reinterpret_cast<const uint8_t*>("è\tok\f\x1a"), 7));
  EXPECT_FALSE(LooksLikeText(reinterpret_cast<const uint8_t*>("a\0b"), 3));
  EXPECT_FALSE(LooksLikeText(reinterpret_cast<const uint8_t*>("a\x02z"), 3));
}

}  // namespace
}  // namespace qd::ziplib::testing
