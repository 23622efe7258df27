/*
 * Runs one unzip request through ExecuteRequest with plain-function callbacks that append what
 * they receive to a Session and answer from its preset lists. The callbacks reach the session
 * through a global pointer that RunRequest sets just before the call and clears right after, so
 * they work only during that call and only one request can run at a time. Archives are made by
 * writing a Python script, prefixed with shared helpers, and running it through the shell, whose
 * non-zero exit fails the test. Tree then lists what ended up on disk.
 */
#include "ziplib_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_request.h"

namespace qd::ziplib::testing {
namespace {

// Callbacks are plain functions: they find the session of the running request here.
Session* g_session = nullptr;

// The text is kept up to its first NUL, and the reported length is kept apart so tests can compare
// the two.
int32_t OnText(const char* text, uint32_t length) {
  g_session->texts.emplace_back(text);
  g_session->text_lengths.push_back(length);
  return 0;
}

// The name stops at the first NUL within length. Returning 1 cancels, and that happens only when
// cancel_at is non-empty and equals the name.
int32_t OnService(const char* text, uint32_t length) {
  std::string name(text, strnlen(text, length));
  g_session->services.push_back(name);
  return !g_session->cancel_at.empty() && name == g_session->cancel_at ? 1 : 0;
}

// The count of earlier calls picks the answer: the third call uses overwrite_answers[2], and calls
// past the list get kOverwriteDefault.
int32_t OnOverwrite(const char* name) {
  size_t index = g_session->overwrite_names.size();
  g_session->overwrite_names.emplace_back(name);
  return index < g_session->overwrite_answers.size() ? g_session->overwrite_answers[index]
                                                     : kOverwriteDefault;
}

// Returns 1 to refuse when passwords is used up or its slot is nullopt. Otherwise it copies at
// most size bytes, so a size of 4 takes only the first four characters of a longer password.
int32_t OnPassword(char* buffer, int32_t size, const char*, const char* name) {
  size_t index = g_session->password_names.size();
  g_session->password_names.emplace_back(name);
  if (index >= g_session->passwords.size() || !g_session->passwords[index]) return 1;
  const std::string& password = *g_session->passwords[index];
  // Like the bridge: no terminator written.
  std::copy_n(password.data(), std::min<size_t>(password.size(), static_cast<size_t>(size)),
              buffer);
  return 0;
}

// The ListedEntry is brace-initialized in member order, which must match the callback's parameter
// order.
void OnEntry(uint32_t packed, uint32_t size, int32_t ratio, int32_t month, int32_t day,
             int32_t year, int32_t hour, int32_t minute, int32_t c, const char* path,
             const char* method, uint32_t crc, int32_t flags) {
  g_session->entries.push_back(ListedEntry{packed, size, ratio, month, day, year, hour, minute, c,
                                           path, method, crc, flags});
}

// Written ahead of every script. central_headers finds the central header offsets from the end
// record. patch overwrites one packed value. write_zip writes (name or ZipInfo, bytes) pairs. info
// builds a ZipInfo with a fixed date and deflate by default, and puts a Unix mode in the top 16
// bits of external_attr.
const char kPrelude[] = R"PY(
import io, os, struct, sys, zipfile, zlib

def central_headers(data):
    """Offsets of the central headers, walked from the end record."""
    end = data.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack('<HII', data[end + 10:end + 20])
    pos, out = offset, []
    for _ in range(count):
        assert data[pos:pos + 4] == b'PK\x01\x02'
        out.append(pos)
        n, m, k = struct.unpack('<HHH', data[pos + 28:pos + 34])
        pos += 46 + n + m + k
    return out

def patch(data, pos, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, pos, value)
    return bytes(data)

def write_zip(path, entries, **kw):
    """entries: (name, bytes) or (ZipInfo, bytes)."""
    with zipfile.ZipFile(path, 'w', **kw) as zf:
        for name, payload in entries:
            zf.writestr(name, payload)

def info(name, date=(2020, 1, 2, 3, 4, 6), method=zipfile.ZIP_DEFLATED, mode=None):
    zi = zipfile.ZipInfo(name, date)
    zi.compress_type = method
    if mode is not None:
        zi.create_system = 3
        zi.external_attr = mode << 16
    return zi
)PY";

}  // namespace

std::string Session::AllText() const {
  std::string out;
  for (const std::string& text : texts) out += text + "\n";
  return out;
}

// Returns the first entry with exactly that path, or nullptr.
const ListedEntry* Session::Find(const std::string& path) const {
  for (const ListedEntry& entry : entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

int32_t RunRequest(const Request& request, Session* session) {
  // Each name list gets an "" entry after its last name, and its count is passed as well. The
  // pointers refer to the request's strings, which outlive the call.
  UnzipNameList include{}, exclude{};
  for (size_t i = 0; i < request.include.size(); ++i) include.Names[i] = request.include[i].c_str();
  include.Names[request.include.size()] = "";
  for (size_t i = 0; i < request.exclude.size(); ++i) exclude.Names[i] = request.exclude[i].c_str();
  exclude.Names[request.exclude.size()] = "";
  // The options are copied, so the archive and destination paths can be filled in without changing
  // the request.
  UnzipOptions options = request.options;
  options.ArchivePath = request.archive.c_str();
  options.DestinationFolder = request.destination.c_str();
  UnzipCallbacks callbacks{};
  callbacks.Text = OnText;
  callbacks.Overwrite = OnOverwrite;
  callbacks.Password = OnPassword;
  callbacks.Entry = OnEntry;
  callbacks.Service = OnService;
  // The callbacks use this pointer without a null check, so it must be set before ExecuteRequest
  // starts.
  g_session = session;
  int32_t code =
      ExecuteRequest(static_cast<int32_t>(request.include.size()), &include,
                      static_cast<int32_t>(request.exclude.size()), &exclude, &options, &callbacks);
  g_session = nullptr;
  return code;
}

int32_t RunRequest(const Request& request) {
  Session session;
  return RunRequest(request, &session);
}

// POSIX single-quoting: each ' becomes '\'' (close, escaped quote, reopen), so it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A fatal assertion here returns only from Shell; the calling test keeps running after a failure
// unless it checks HasFatalFailure.
void Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

// The inner scope closes the script before it runs, and os.chdir makes the script's relative file
// names land in folder.
void Python(const std::string& folder, const std::string& script) {
  const std::string path = folder + "/make_archive.py";
  {
    std::ofstream out(path);
    out << kPrelude << "\nos.chdir("
        << "'" << folder << "'"
        << ")\n"
        << script << "\n";
  }
  Shell("python3 " + Quote(path));
}

// The error_code overloads end the walk instead of throwing, so a missing folder gives an empty
// list. Symlinks are checked before directories, so a link to a folder gets "@". Sorting makes the
// result independent of directory order.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      out.push_back(relative + "@");
    } else if (it->is_directory()) {
      out.push_back(relative + "/");
    } else {
      out.push_back(relative);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qd::ziplib::testing
