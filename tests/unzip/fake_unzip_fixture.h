// A fixture that points the bridge at the stand-in library and gives the test
// its recorded state and its script.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_library/fake_unzip.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_library.h"
#include "platform/run_error.h"
#include "support_lib/fakes.h"
#include "unzip/c_unzip.h"
#include "unzip/m_unzip.h"

namespace qd::testing {

class FakeUnzipTest : public ::testing::Test {
 protected:
  FakeUnzipTest() : table_(DriveTable::Parse("C=/")), files_(table_) {
    process_.executable_folder = table_.ToWindows(QDLULIR_FAKE_UNZIP_DIR);
    process_.executable_name = "qdLuLir";
    control_ = loader_.Load(std::string(QDLULIR_FAKE_UNZIP_DIR) + "/vbuzip10.so");
    auto state = reinterpret_cast<fake_unzip::State* (*)()>(control_->Symbol("FakeUnzip_State"));
    state_ = state();
    *state_ = fake_unzip::State{};
    environment_ = std::make_unique<UnzipEnvironment>(files_, process_, loader_, code_page_);
  }

  // Queues one callback call of the next request.
  fake_unzip::Call& Queue(fake_unzip::CallKind kind) {
    fake_unzip::Call call;
    call.kind = kind;
    state_->script.push_back(call);
    return state_->script.back();
  }
  fake_unzip::Call& QueueText(fake_unzip::CallKind kind, const std::string& bytes) {
    fake_unzip::Call& call = Queue(kind);
    call.bytes = bytes;
    call.length = static_cast<uint32_t>(bytes.size());
    return call;
  }
  fake_unzip::Call& QueueEntry(const std::string& path) {
    fake_unzip::Call& call = Queue(fake_unzip::CallKind::kEntry);
    call.entry.path = path;
    return call;
  }

  DriveTable table_;
  PosixFiles files_;
  FakeProcess process_;
  PosixLibraryLoader loader_;
  PosixCodePage code_page_;
  std::unique_ptr<DynamicLibrary> control_;
  fake_unzip::State* state_ = nullptr;
  std::unique_ptr<UnzipEnvironment> environment_;
};

// Prints the error's three fields when a test does not expect it.
inline std::string Describe(const RunError& error) { return error.Describe(); }

}  // namespace qd::testing
