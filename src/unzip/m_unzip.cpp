#include "unzip/m_unzip.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "platform/run_error.h"
// The callbacks raise the extractor's events: the bridge and the extractor
// call each other by design (see c_unzip.h).
#include "unzip/c_unzip.h"

namespace qd {
namespace {

// Module-wide state of the running request. The callbacks are plain C
// functions without a context argument, so this is how they find their way.
cUnzip* g_active_unzip = nullptr;
bool g_password_refused = false;
bool g_request_running = false;
// The running request's paths as the library was given them (native) and
// as the tool writes them (drive form), longest native first: the
// library's messages name its paths, and the tool's log speaks drive form.
std::vector<std::pair<std::string, std::string>> g_path_forms;

void ToDriveForm(std::string& message) {
  for (const auto& [native, drive_form] : g_path_forms) {
    if (native.empty() || native == drive_form) continue;
    for (size_t at = message.find(native); at != std::string::npos;
         at = message.find(native, at + drive_form.size()))
      message.replace(at, native.size(), drive_form);
  }
}

// Limits the library's texts are read with.
constexpr uint32_t kMaxMessageBytes = 32000;
constexpr size_t kMaxMethodBytes = 256;
constexpr size_t kMaxOverwriteNameBytes = 32801;
// An entry path is read as far as a file name is read anywhere else: cut at
// 256 bytes, a long path would be listed under a name that no longer
// selects its entry.
constexpr size_t kMaxEntryPathBytes = kMaxOverwriteNameBytes;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// A text that came from the library, at most `limit` bytes of it, cut at the
// first NUL and converted to the core's text.
std::string LibraryText(const char* bytes, size_t limit) {
  if (bytes == nullptr || g_active_unzip == nullptr) return {};
  std::string text(bytes, strnlen(bytes, limit));
  return g_active_unzip->Environment().GetCodePage().FromSingleByte(text);
}

// A message of exactly `length` bytes, converted, then cut at the first NUL.
std::string LibraryMessage(const char* bytes, uint32_t length) {
  std::string text =
      g_active_unzip->Environment().GetCodePage().FromSingleByte(std::string(bytes, length));
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

bool MessageLengthAccepted(const char* text, uint32_t length) {
  return text != nullptr && g_active_unzip != nullptr && length > 1 && length < kMaxMessageBytes;
}

// Removes leading and trailing blanks (spaces only, as the application's Trim does).
std::string TrimBlanks(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// Fills one name list: names 1..count in slots 0..count-1, an empty C string
// in slot count, null addresses after it. The copies live in `storage`.
void BuildNameList(UnzipNameList& list, int32_t count, const std::vector<std::string>& names,
                   CodePage& code_page, std::deque<std::string>& storage) {
  if (count < 0 || count > kMaxUnzipNames || static_cast<size_t>(count) > names.size()) {
    throw RunError(kErrSubscript, "Subscript out of range");
  }
  for (int32_t i = 0; i < count; ++i) {
    storage.push_back(code_page.ToSingleByte(names[static_cast<size_t>(i)]));
    list.Names[i] = storage.back().c_str();
  }
  list.Names[count] = "";
}

class RequestGuard {
 public:
  RequestGuard() { g_request_running = true; }
  ~RequestGuard() {
    g_request_running = false;
    g_path_forms.clear();
  }
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
};

// An error that stopped a request, raised again as the bridge's.
RunError BridgeError(UnzipEnvironment& environment, int number, const std::string& description) {
  return RunError(number, description,
                  environment.GetProcess().ExecutableName() + kUnzipErrorSource);
}

UnzipCallbacks BridgeCallbacks() {
  UnzipCallbacks callbacks{};
  callbacks.Text = &TextCallback;
  callbacks.Unused = nullptr;
  callbacks.Overwrite = &OverwriteCallback;
  callbacks.Password = &PasswordCallback;
  callbacks.Entry = &EntryCallback;
  callbacks.Service = &ServiceCallback;
  return callbacks;
}

// The library's hand-over of the files it writes, turned into the
// extractor's WrittenFiles. Nothing thrown reaches the library: a file whose
// hand-over failed is failed by the library.
struct WrittenBridge {
  WrittenFiles* files;
  CodePage* code_page;

  static void* Begin(void* context, const char* path) {
    auto* bridge = static_cast<WrittenBridge*>(context);
    if (path == nullptr) return nullptr;
    try {
      std::string core = bridge->code_page->FromSingleByte(path);
      ReplaceSeparators(core, '/', '\\');
      return bridge->files->Begin(core).release();
    } catch (...) {
      return nullptr;
    }
  }
  static int32_t Put(void* file, const uint8_t* data, size_t length) {
    try {
      return static_cast<WrittenFile*>(file)->Put(data, length) ? 0 : 1;
    } catch (...) {
      return 1;
    }
  }
  static void Unnamed(void* file, intptr_t handle) {
    try {
      static_cast<WrittenFile*>(file)->Unnamed(handle);
    } catch (...) {
      // Not kept: the taker sees the file only once it is named.
    }
  }
  static void End(void* file, int32_t named) {
    std::unique_ptr<WrittenFile> ended(static_cast<WrittenFile*>(file));
    try {
      if (named != 0) ended->Named();
    } catch (...) {
      // The file stays unnamed for its taker.
    }
  }
};

// The record's options as the library takes them: its two paths in the
// platform's form and the library's code page, the copies kept in `storage`.
// Both forms of each path are remembered for the library's messages.
UnzipOptions LibraryOptions(const UnzipOptionsRecord& options, UnzipEnvironment& environment,
                            std::deque<std::string>& storage) {
  auto library_path = [&](const std::string& path) -> const char* {
    std::string native = path.empty() ? std::string() : environment.GetFiles().NativePath(path);
    if (!native.empty()) g_path_forms.emplace_back(native, path);
    storage.push_back(environment.GetCodePage().ToSingleByte(native));
    return storage.back().c_str();
  };
  UnzipOptions wire = options.fields;
  wire.ArchivePath = library_path(options.archive_path);
  wire.DestinationFolder = library_path(options.destination_folder);
  std::sort(g_path_forms.begin(), g_path_forms.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return wire;
}

// The library's copy of the options (`wire`, sent as `sent`) back into the
// extractor's record. A text the library left where it was is the
// extractor's own; one it replaced is taken over.
void TakeBackOptions(const UnzipOptions& wire, const UnzipOptions& sent, CodePage& code_page,
                     UnzipOptionsRecord& options) {
  options.fields = wire;
  options.fields.ArchivePath = nullptr;
  options.fields.DestinationFolder = nullptr;
  if (wire.ArchivePath != sent.ArchivePath) {
    options.archive_path =
        wire.ArchivePath == nullptr ? std::string() : code_page.FromSingleByte(wire.ArchivePath);
  }
  if (wire.DestinationFolder != sent.DestinationFolder) {
    options.destination_folder = wire.DestinationFolder == nullptr
                                     ? std::string()
                                     : code_page.FromSingleByte(wire.DestinationFolder);
  }
}

}  // namespace

UnzipDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
  int64_t full_year = year;
  if (full_year >= 0 && full_year <= 29) {
    full_year += 2000;
  } else if (full_year >= 30 && full_year <= 99) {
    full_year += 1900;
  }

  const int64_t months = full_year * 12 + (static_cast<int64_t>(month) - 1);
  int64_t days = DaysFromCivil(FloorDiv(months, 12), FloorMod(months, 12) + 1, 1) +
                 (static_cast<int64_t>(day) - 1);
  int64_t seconds = static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  days += FloorDiv(seconds, 86400);
  seconds = FloorMod(seconds, 86400);

  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  if (y < 100 || y > 9999) throw RunError(kErrInvalidCall, "Invalid procedure call or argument");
  UnzipDateTime result;
  result.year = static_cast<int>(y);
  result.month = static_cast<int>(m);
  result.day = static_cast<int>(d);
  result.hour = static_cast<int>(seconds / 3600);
  result.minute = static_cast<int>(seconds / 60 % 60);
  result.second = static_cast<int>(seconds % 60);
  return result;
}

std::string UnzipEnvironment::LibraryPath() {
  std::string folder = process_.ExecutableFolder();
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder + loader_.FileName(kUnzipLibraryName);
}

DynamicLibrary& UnzipEnvironment::Library() {
  if (!library_) library_ = loader_.Load(files_.NativePath(LibraryPath()));
  return *library_;
}

WizSingleEntryUnzipFunction* UnzipEnvironment::SingleEntryUnzip() {
  return reinterpret_cast<WizSingleEntryUnzipFunction*>(Library().Symbol("Wiz_SingleEntryUnzip"));
}

UzpVersion2Function* UnzipEnvironment::Version2() {
  return reinterpret_cast<UzpVersion2Function*>(Library().Symbol("UzpVersion2"));
}

WizSingleEntryUnzipWrittenFunction* UnzipEnvironment::SingleEntryUnzipWritten() {
  DynamicLibrary& library = Library();
  try {
    return reinterpret_cast<WizSingleEntryUnzipWrittenFunction*>(
        library.Symbol("Wiz_SingleEntryUnzipWritten"));
  } catch (const RunError&) {
    return nullptr;  // another library: the bytes are not handed over
  }
}

cUnzip* ActiveUnzip() { return g_active_unzip; }
bool PasswordRefused() { return g_password_refused; }

int32_t RunUnzipRequest(cUnzip& extractor, UnzipOptionsRecord& options, int32_t include_count,
                        const std::vector<std::string>& include_names, int32_t exclude_count,
                        const std::vector<std::string>& exclude_names) {
  UnzipEnvironment& environment = extractor.Environment();
  if (g_request_running) {
    // A request started from an event handler of the running one would take
    // over its callbacks and its password state: refused, and the running
    // request is left as it is.
    throw BridgeError(environment, kErrInvalidCall, "An unzip request is already running");
  }
  RequestGuard guard;
  try {
    g_active_unzip = &extractor;
    CodePage& code_page = environment.GetCodePage();
    UnzipCallbacks callbacks = BridgeCallbacks();

    // The single-byte copies live until the call has returned.
    std::deque<std::string> storage;
    auto include = std::make_unique<UnzipNameList>();
    auto exclude = std::make_unique<UnzipNameList>();
    BuildNameList(*include, include_count, include_names, code_page, storage);
    BuildNameList(*exclude, exclude_count, exclude_names, code_page, storage);
    g_password_refused = false;
    const UnzipOptions sent = LibraryOptions(options, environment, storage);

    UnzipOptions wire = sent;
    WrittenBridge written{extractor.Written(), &code_page};
    WizSingleEntryUnzipWrittenFunction* unzip_written =
        written.files != nullptr && sent.ListOnly == 0 ? environment.SingleEntryUnzipWritten()
                                                       : nullptr;
    extractor.WrittenHandedOver(unzip_written != nullptr);
    UnzipWrittenFiles written_callbacks{&written, &WrittenBridge::Begin, &WrittenBridge::Put,
                                        &WrittenBridge::End, &WrittenBridge::Unnamed};
    const int32_t code =
        unzip_written != nullptr
            ? unzip_written(include_count, include.get(), exclude_count, exclude.get(), &wire,
                            &callbacks, &written_callbacks)
            : environment.SingleEntryUnzip()(include_count, include.get(), exclude_count,
                                             exclude.get(), &wire, &callbacks);
    TakeBackOptions(wire, sent, code_page, options);
    return code;
  } catch (const RunError& error) {
    g_active_unzip = nullptr;
    throw BridgeError(environment, error.Number(), error.Description());
  } catch (const std::exception& error) {
    g_active_unzip = nullptr;
    throw BridgeError(environment, kErrInvalidCall, error.what());
  }
}

int32_t ReplaceSeparators(std::string& text, char from, char to) {
  int32_t result = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == from) {
      text[i] = to;
      result = static_cast<int32_t>(i) + 2;  // 1 + the 1-based position
    }
  }
  return result;
}

void SplitEntryPath(std::string& path, std::string& folder) {
  if (size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  const int32_t n = ReplaceSeparators(path, '/', '\\');
  if (n > 1) {
    folder = path.substr(0, static_cast<size_t>(n) - 2);
    path = path.substr(static_cast<size_t>(n) - 1);
  }
}

int32_t TextCallback(const char* text, uint32_t length) {
  if (MessageLengthAccepted(text, length)) {
    try {
      std::string message = LibraryMessage(text, length);
      ToDriveForm(message);
      ReplaceSeparators(message, '/', '\\');
      g_active_unzip->RaiseProgress(message);
    } catch (...) {
      // Nothing reaches the library.
    }
  }
  return 0;
}

int32_t ServiceCallback(const char* text, uint32_t length) {
  if (!MessageLengthAccepted(text, length)) return 0;
  bool cancel = false;
  try {
    std::string message = LibraryMessage(text, length);
    ReplaceSeparators(message, '\\', '/');
    g_active_unzip->RaiseCancel(message, cancel);
  } catch (...) {
    // A handler that failed after setting cancel still stops the request.
  }
  return cancel ? 1 : 0;
}

int32_t OverwriteCallback(const char* name) {
  std::string file;
  try {
    file = LibraryText(name, kMaxOverwriteNameBytes);
  } catch (...) {
  }
  ReplaceSeparators(file, '/', '\\');
  int32_t response = kOverwriteResponseDefault;
  try {
    if (g_active_unzip != nullptr) g_active_unzip->RaiseOverwritePrompt(file, response);
  } catch (...) {
    // The response as the handler left it.
  }
  return response;
}

int32_t PasswordCallback(char* buffer, int32_t size, const char* /*prompt*/, const char* /*name*/) {
  if (g_password_refused) return 1;
  std::string password;
  bool cancel = false;
  try {
    if (g_active_unzip != nullptr) g_active_unzip->RaisePasswordRequest(password, cancel);
  } catch (...) {
  }
  password = TrimBlanks(password);
  if (password.empty() || cancel) {
    g_password_refused = true;
    return 1;
  }
  try {
    if (buffer == nullptr || g_active_unzip == nullptr) return 1;
    std::string bytes = g_active_unzip->Environment().GetCodePage().ToSingleByte(password);
    size_t count = std::min(bytes.size(), kMaxPasswordBytes);
    // A library that announces a smaller buffer is not written past its end.
    if (size > 0 && static_cast<size_t>(size) < kPasswordBufferSize) {
      count = std::min(count, static_cast<size_t>(size) - 1);
    }
    std::memcpy(buffer, bytes.data(), count);
    // Terminated, so that a longer password of an earlier attempt left in
    // the buffer cannot trail the new one.
    buffer[count] = '\0';
    return 0;
  } catch (...) {
  }
  return 1;
}

void EntryCallback(uint32_t /*compressed_size*/, uint32_t size, int32_t ratio, int32_t month,
                   int32_t day, int32_t year, int32_t hour, int32_t minute, int32_t /*c*/,
                   const char* path, const char* method, uint32_t crc, int32_t flags) {
  std::string name, folder;
  try {
    name = LibraryText(path, kMaxEntryPathBytes);
    SplitEntryPath(name, folder);
  } catch (...) {
  }
  UnzipDateTime date;
  try {
    // Arguments 3 to 8 are 16-bit values in 32-bit slots.
    date = MakeDateTime(static_cast<int16_t>(year), static_cast<int16_t>(month),
                        static_cast<int16_t>(day), static_cast<int16_t>(hour),
                        static_cast<int16_t>(minute), 0);
  } catch (...) {
  }
  std::string method_name;
  try {
    method_name = LibraryText(method, kMaxMethodBytes);
  } catch (...) {
  }
  const bool encrypted = (flags & 64) != 0;
  try {
    if (g_active_unzip != nullptr) {
      g_active_unzip->AddDirectoryEntry(name, folder, date, static_cast<int32_t>(size), crc,
                                        encrypted, static_cast<int16_t>(ratio), method_name);
    }
  } catch (...) {
  }
}

}  // namespace qd
