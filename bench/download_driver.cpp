// Runs the download stage's transfer (HttpFile: streamed to a partial file,
// renamed when complete) once, for the download benchmark; with a public key,
// also the stage's signature check (the body hashed as it arrives, then URL +
// ".sig" fetched and checked).
//
//   download_driver URL FOLDER [PUBLIC_KEY.pem]   stores the body as FOLDER/VUVidedi.zip
//
// Exit status 0 when the package is on disk (and verified), 1 when it is not,
// 2 on misuse.
#include <cstdio>
#include <memory>
#include <string>

#include "run/run_state.h"
#include "platform/posix/curl_http.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_library.h"
#include "platform/posix/posix_signatures.h"
#include "platform/posix/posix_version.h"
#include "platform/run_error.h"
#include "update/download.h"

namespace {

class QuietToolkit final : public qd::Toolkit {
 public:
  void LoadWindow(qd::WindowEvents&) override {}
  void SetText(qd::Control, const std::string&) override {}
  std::string Text(qd::Control) override { return {}; }
  void Show() override {}
  void Refresh() override {}
  void SetTimerInterval(int) override {}
  int TimerInterval() override { return 0; }
  void DoEvents() override {}
  void MsgBox(const std::string& text, int, const std::string&) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void ShowProgress(const std::string&, uint64_t, uint64_t) override {}
  void HideProgress() override {}
  void SetMousePointer(int) override {}
  int GetMousePointer() override { return 0; }
  void Unload() override {}
  void RunUntilClosed() override {}
  bool Loaded() override { return true; }
};

class NoLog final : public qd::Log {
 public:
  void ScriviLog(const std::string&) override {}
};

class BenchProcess final : public qd::Process {
 public:
  std::string CommandLine() override { return {}; }
  std::string Environment(const std::string&) override { return {}; }
  std::string ExecutableFolder() override { return "C:\\"; }
  std::string ExecutableName() override { return "download_driver"; }
  [[noreturn]] void EndProcess(int status) override { std::exit(status); }
};

class SystemClock final : public qd::Clock {
 public:
  qd::LocalTime Now() override { return {}; }
  float SecondsSinceMidnight() override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL FOLDER [PUBLIC_KEY.pem]\n", argv[0]);
    return 2;
  }
  try {
    qd::DriveTable table = qd::DriveTable::Parse(std::string("C=") + argv[2]);
    qd::PosixFiles files(table);
    qd::PosixVersionInfo versions(files);
    qd::CurlHttp http;
    BenchProcess process;
    SystemClock clock;
    QuietToolkit toolkit;
    NoLog log;
    qd::DownloadedPackage package;
    qd::Installations found;
    qd::Settings settings;
    qd::PosixLibraryLoader loader;
    qd::PosixCodePage code_page;
    qd::UnzipEnvironment unzip(files, process, loader, code_page);
    qd::ExitRequest exit;
    qd::PosixSignatures signatures;
    const std::string key = argc == 4 ? files.ReadAll(argv[3]) : "";
    qd::PackageSignature signature(http, signatures, key);
    qd::Download stage(found, settings, package, exit, log, toolkit, files, process, clock, http, versions, unzip,
                       signature);
    // As the stage does: the package hashed while it streams in, then the
    // signature fetched and checked.
    std::unique_ptr<qd::SignatureCheck> check = signature.Required() ? signature.Begin() : nullptr;
    stage.HttpFile(argv[1], "C:\\VUVidedi.zip", check.get());
    if (!qd::IsPlainFile(files, "C:\\VUVidedi.zip")) return 1;
    if (signature.Required()) {
      if (auto failure = signature.Failure(argv[1], check.get())) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
      }
    }
    return 0;
  } catch (const qd::RunError& error) {
    std::fprintf(stderr, "%s\n", error.Describe().c_str());
    return 1;
  }
}
