/*
 * Implements the fake unzip library's exported functions over one process-wide State that tests
 * reach through FakeUnzip_State. Wiz_SingleEntryUnzip records the request it got, then makes each
 * queued call through the given callbacks in order, storing what each returned; a service call
 * answering 1 ends it with cancel_code, otherwise it may rewrite the options record and returns
 * result_code. UzpVersion2 records the version record it received and writes the queued reply into
 * it. Built with FAKE_UNZIP_WITHOUT_ENTRY, only FakeUnzip_State and UzpVersion2 are compiled.
 */
#include "fake_unzip.h"

#include <cstring>

namespace {

// Persists across calls within the loaded library; tests clear or reset it between checks.
fake_unzip::State g_state;

#ifndef FAKE_UNZIP_WITHOUT_ENTRY

// A null address records as "<null>" so tests can tell it from an empty text.
std::string Slot(const char* text) { return text == nullptr ? std::string("<null>") : text; }

// Records slots 0 to count inclusive, so count 3 records four slots, the last being the
// terminator; rest_null holds only when every later slot is null. A null list, a negative count or
// one past the last slot records nothing and leaves rest_null false.
void RecordList(const UnzipNameList* list, int32_t count, std::vector<std::string>& slots,
                bool& rest_null) {
  slots.clear();
  rest_null = false;
  if (list == nullptr || count < 0 || count >= kUnzipNameListSlots) return;
  for (int32_t i = 0; i <= count; ++i) slots.push_back(Slot(list->Names[i]));
  rest_null = true;
  for (int32_t i = count + 1; i < kUnzipNameListSlots; ++i) {
    if (list->Names[i] != nullptr) rest_null = false;
  }
}

// Runs one queued call; false when the request is to stop.
bool Make(fake_unzip::Call& call, const UnzipCallbacks& callbacks) {
  using fake_unzip::CallKind;
  // Marked before the callback runs, so a call that started is reported as made.
  call.made = true;
  switch (call.kind) {
    case CallKind::kEntry: {
      const fake_unzip::EntryArguments& e = call.entry;
      callbacks.Entry(e.compressed_size, e.size, e.ratio, e.month, e.day, e.year, e.hour, e.minute,
                      e.c, e.path.c_str(), e.method.c_str(), e.crc, e.flags);
      return true;
    }
    case CallKind::kText:
    case CallKind::kService: {
      std::string buffer = call.bytes;
      // The buffer is padded with NULs to the stated length so the callback can read that many
      // bytes; longer text is passed whole.
      if (buffer.size() < call.length) buffer.resize(call.length, '\0');
      const char* address = call.null_address ? nullptr : buffer.data();
      auto* callback = call.kind == CallKind::kText ? callbacks.Text : callbacks.Service;
      call.result = callback(address, call.length);
      return !(call.kind == CallKind::kService && call.result == 1);
    }
    case CallKind::kOverwrite:
      call.result = callbacks.Overwrite(call.null_address ? nullptr : call.bytes.c_str());
      return true;
    case CallKind::kPassword: {
      // The password buffer is 256 zeroed bytes with password_before copied in, cut at 256;
      // password_size is passed separately and may differ from the buffer's real size.
      char buffer[256];
      std::memset(buffer, 0, sizeof buffer);
      std::memcpy(buffer, call.password_before.data(),
                  call.password_before.size() < sizeof buffer ? call.password_before.size()
                                                              : sizeof buffer);
      call.result = callbacks.Password(buffer, call.password_size, "Enter password", "entry.txt");
      call.password_after.assign(buffer, sizeof buffer);
      return true;
    }
  }
  return true;
}

#endif

}  // namespace

extern "C" {

// Default visibility keeps the exported functions findable by name when the library is loaded.
__attribute__((visibility("default"))) fake_unzip::State* FakeUnzip_State() { return &g_state; }

#ifndef FAKE_UNZIP_WITHOUT_ENTRY
__attribute__((visibility("default"))) int32_t Wiz_SingleEntryUnzip(
    int32_t include_count, UnzipNameList* include, int32_t exclude_count, UnzipNameList* exclude,
    UnzipOptions* options, UnzipCallbacks* callbacks) {
  fake_unzip::Request request;
  request.include_count = include_count;
  request.exclude_count = exclude_count;
  RecordList(include, include_count, request.include, request.include_rest_null);
  RecordList(exclude, exclude_count, request.exclude, request.exclude_rest_null);
  // The address fields are nulled in the copy and their texts kept as strings, so the record holds
  // no pointers into the caller's memory.
  request.options = *options;
  request.options.ArchivePath = nullptr;
  request.options.DestinationFolder = nullptr;
  request.archive_path = Slot(options->ArchivePath);
  request.destination_folder = Slot(options->DestinationFolder);
  request.callbacks_filled = callbacks->Text != nullptr && callbacks->Overwrite != nullptr &&
                             callbacks->Password != nullptr && callbacks->Entry != nullptr &&
                             callbacks->Service != nullptr;
  bool trailing_zero = true;
  for (int32_t word : callbacks->Trailing) trailing_zero = trailing_zero && word == 0;
  request.callbacks_unused_empty = callbacks->Unused == nullptr && trailing_zero;
  g_state.requests.push_back(request);

  // Calls run in script order; a stop skips the remaining calls and the rewrite.
  for (fake_unzip::Call& call : g_state.script) {
    if (!Make(call, *callbacks)) return g_state.cancel_code;
  }
  if (g_state.rewrite_options) {
    options->Reserved16 = g_state.rewrite_reserved16;
    // Points into g_state, which outlives the call.
    options->DestinationFolder = g_state.rewrite_destination.c_str();
  }
  return g_state.result_code;
}
#endif

__attribute__((visibility("default"))) int32_t UzpVersion2(UnzipVersionInfo* info) {
  ++g_state.version_calls;
  // The record is kept as received before any field changes; only the Version4 and Version1 groups
  // are copied back, and every other field keeps what the caller prepared.
  g_state.version_received = *info;
  std::memcpy(info->Version4, g_state.version_reply.Version4, sizeof info->Version4);
  std::memcpy(info->Version1, g_state.version_reply.Version1, sizeof info->Version1);
  // An empty beta text leaves the caller's field untouched; otherwise the field is zeroed and up
  // to 10 bytes copied, with no NUL when all 10 are used.
  if (!g_state.version_beta.empty()) {
    std::memset(info->BetaLevel, 0, sizeof info->BetaLevel);
    std::memcpy(info->BetaLevel, g_state.version_beta.data(),
                g_state.version_beta.size() < sizeof info->BetaLevel ? g_state.version_beta.size()
                                                                     : sizeof info->BetaLevel);
  }
  return 0;
}

}  // extern "C"
