// Settings files on POSIX: the rules of profile_text.h over files reached
// through Files, so paths stay in Windows form, in the file's own encoding
// (profile_encoding.h): the tool sees its texts in UTF-8 and the file keeps
// the encoding its Windows readers expect. A file whose bytes do not decode
// as text that converts back to them is read and never written.
#include "platform/posix/posix_profile.h"

#include <exception>
#include <random>

#include "platform/posix/profile_encoding.h"
#include "platform/posix/profile_text.h"

namespace qd {
namespace {

// A name beside `file` that nothing else uses, for the new content.
std::string TemporaryName(Files& files, const std::string& file) {
  // One generator per thread: writes on several threads draw names apart.
  thread_local std::mt19937 generator{std::random_device{}()};
  constexpr char kDigits[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = file + ".~";
    for (int i = 0; i < 8; ++i) name += kDigits[generator() % 16];
    if (!files.Attributes(name)) return name;
  }
  return file + ".~profile";
}

void DeleteQuietly(Files& files, const std::string& path) {
  try {
    files.Delete(path);
  } catch (const std::exception&) {
  }
}

// Writes `content` in place; on failure puts `original` back (or removes the
// file when there was none). True when the new content is in the file.
bool WriteInPlace(Files& files, const std::string& file, const std::string& content,
                  const std::optional<std::string>& original) {
  try {
    files.WriteAll(file, content);
    return true;
  } catch (const std::exception&) {
  }
  try {
    if (original) {
      files.WriteAll(file, *original);
    } else if (files.Attributes(file)) {
      files.Delete(file);
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

std::string PosixProfile::GetString(const std::string& section, const std::string& key,
                                    const std::string& default_value, int size,
                                    const std::string& file) {
  std::optional<std::string> found;
  try {
    // A missing or unreadable file reads like an empty one.
    found = FindProfileValue(DecodeProfile(files_.ReadAll(file)).text, section, key);
    if (found) found = ProfileValueText(*found);
  } catch (const std::exception&) {
  }
  return ProfileResult(found, default_value, size);
}

bool PosixProfile::WriteString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file) {
  // A line break inside a name or a value would add lines of its own to the
  // file, and a name that reads back as another would change other keys:
  // such a write is refused and the file left alone.
  if (!IsWritableProfileEntry(section, key, value)) return false;

  std::optional<uint32_t> attributes;
  std::optional<std::string> original;
  try {
    attributes = files_.Attributes(file);
    if (attributes) {
      if (*attributes & (kAttrDirectory | kAttrReadOnly | kAttrSystem)) return false;
      original = files_.ReadAll(file);
    }
  } catch (const std::exception&) {
    return false;  // an unreadable file is left alone
  }

  // A new file is written in UTF-8.
  const ProfileText decoded = original ? DecodeProfile(*original) : ProfileText{};
  if (!decoded.writable) return false;
  const std::string content =
      EncodeProfile(SetProfileValue(decoded.text, section, key, value), decoded.encoding);
  if (original && content == *original) return true;

  // A link is written through, so it stays a link to the same file.
  if (attributes && (*attributes & kAttrReparsePoint))
    return WriteInPlace(files_, file, content, original);

  // The new content goes to a file beside the old one and replaces it only
  // when complete, so a failed write never leaves half a file. The copy
  // gives the new file the old one's permissions.
  std::string temporary;
  try {
    temporary = TemporaryName(files_, file);
    // Made new either way: nothing that stood at the name is written through.
    if (original) {
      files_.Copy(file, temporary);
    } else {
      files_.CreateNew(temporary);
    }
    files_.WriteAll(temporary, content);
  } catch (const std::exception&) {
    if (!temporary.empty()) DeleteQuietly(files_, temporary);
    // A folder that takes no new files may still hold a writable file.
    if (!original) return false;
    return WriteInPlace(files_, file, content, original);
  }
  try {
    files_.Rename(temporary, file);
    return true;
  } catch (const std::exception&) {
    DeleteQuietly(files_, temporary);
    return false;
  }
}

}  // namespace qd
