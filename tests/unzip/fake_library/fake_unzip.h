// A stand-in for the unzip library, loaded by the bridge's tests in place of
// the real one. It records every request it receives and, inside the request,
// makes the callback calls a test queued, recording what each returned.
// Test and stand-in share this header and one compiler, so the state is
// plain C++ reached through one exported function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ziplib/unzip_records.h"

namespace fake_unzip {

enum class CallKind { kEntry, kText, kService, kOverwrite, kPassword };

struct EntryArguments {
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  int32_t ratio = 0;
  int32_t month = 1, day = 1, year = 2020, hour = 0, minute = 0;
  int32_t c = 0;
  std::string path;
  std::string method = "Defl:N";
  uint32_t crc = 0;
  int32_t flags = 0;
};

// One queued callback call.
struct Call {
  CallKind kind = CallKind::kText;
  EntryArguments entry;         // kEntry
  std::string bytes;            // kText, kService: the buffer; kOverwrite: the name
  uint32_t length = 0;          // kText, kService: the byte count passed
  bool null_address = false;    // pass a null address instead of `bytes`
  std::string password_before;  // kPassword: what the buffer holds before the call
  int32_t password_size = 256;  // kPassword: the size argument

  // Filled in by the call.
  bool made = false;
  int32_t result = 0;
  std::string password_after;  // kPassword: the whole buffer after the call
};

// What one Wiz_SingleEntryUnzip call received.
struct Request {
  int32_t include_count = 0;
  int32_t exclude_count = 0;
  // Slots 0 to count of each list (the last one the terminating empty text);
  // "<null>" for a null address.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // True when every slot after the terminating one holds a null address.
  bool include_rest_null = false;
  bool exclude_rest_null = false;
  UnzipOptions options{};  // text addresses not kept
  std::string archive_path;
  std::string destination_folder;
  bool callbacks_filled = false;        // slots 0, 2, 3, 4, 5 set
  bool callbacks_unused_empty = false;  // slot 1 null and the five trailing words 0
};

struct State {
  std::vector<Call> script;
  int32_t result_code = 0;
  int32_t cancel_code = 80;  // returned when a service call asked to stop
  // Written into the options record before returning (a library that
  // changes its record), when `rewrite_options` holds.
  bool rewrite_options = false;
  int32_t rewrite_reserved16 = 0;
  std::string rewrite_destination;

  std::vector<Request> requests;

  int version_calls = 0;
  UnzipVersionInfo version_received{};
  UnzipVersionInfo version_reply{};  // copied field by field, see the source
  std::string version_beta;          // written into the beta-level field, up to 10 bytes
};

}  // namespace fake_unzip

extern "C" fake_unzip::State* FakeUnzip_State();
