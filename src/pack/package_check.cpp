/*
 * Runs on a local package file the checks a workstation's run makes before it installs, in the
 * same order: the file must exist, stay within the size cap, carry a valid detached signature when
 * a key is given, and unpack through the run's own PackageUnpacker. The signature check reads the
 * .sig file through FileBeside, which answers the run's HTTP requests from local files. The
 * unpacking writes into a TempFolder, while CollectedLog keeps its log lines, and the last of them
 * becomes the refusal. Summary then turns a PackageCheck into the text the tool prints.
 */
#include "pack/package_check.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/http.h"
#include "platform/text.h"
#include "run/run_state.h"
#include "support/run_log.h"
#include "update/package.h"
#include "update/package_signature.h"
#include "update/package_unpack.h"

namespace qd::pack {
namespace {

// The run's steps log what refuses a package; the last line says why.
class CollectedLog final : public Log {
 public:
  // Keeps every line in order; CheckPackage reads only the last one, or uses a generic refusal
  // when there is none.
  void ScriviLog(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

// The signature file beside the package, served as a run fetches it from
// beside the package's address, so that the run's own check reads it.
class FileBeside final : public Http {
 public:
  explicit FileBeside(Files& files) : files_(files) {}
  // The request's url is taken as a file path. A plain file answers 200, with its size as both
  // length and body size (0 when the size cannot be read), then its bytes in pieces. Anything else
  // answers 404 with no body. The sink is told the headers in either case.
  HttpResponse Fetch(const HttpRequest& request, HttpSink& sink) override {
    HttpResponse response;
    response.status = 404;
    if (IsPlainFile(files_, request.url)) {
      response.status = 200;
      response.length = response.body_size = files_.FileSize(request.url).value_or(0);
    }
    sink.Headed(response);
    if (response.status != 200) return response;
    sink.Announced(response.body_size);
    files_.ReadInPieces(request.url,
                        [&sink](const char* data, size_t size) { sink.Write(data, size); });
    return response;
  }

 private:
  Files& files_;
};

// A new folder of this process's own under the system's temporary folder,
// removed with everything in it when this goes.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder; the
    // system temporary folder follows TMPDIR.
    std::string pattern = (std::filesystem::temp_directory_path() / "qdlulir-pack-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("impossibile creare una cartella temporanea in " +
                               std::filesystem::temp_directory_path().string());
    path_ = pattern;
  }
  // Removal errors are ignored, so the destructor never throws.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Why the run's signature check refuses `package`, or nothing.
std::optional<std::string> SignatureFailure(Backends& backends, const std::string& package,
                                            const std::string& public_key_pem) {
  Files& files = backends.GetFiles();
  const std::string signature = package + kSuffissoFirma;
  // Checked first, so a missing signature gets its own reason. Begin may give no check; Failure is
  // asked either way, with the null pointer, and never is an ExitRequest that nothing sets.
  if (!IsPlainFile(files, signature)) return "manca la firma " + signature;
  FileBeside beside(files);
  PackageSignature check_of_run(beside, backends.GetSignatures(), public_key_pem);
  std::unique_ptr<SignatureCheck> check = check_of_run.Begin();
  if (check)
    files.ReadInPieces(package, [&](const char* data, size_t size) { check->Update(data, size); });
  const ExitRequest never;
  return check_of_run.Failure(package, check.get(), never);
}

bool InPlan(const InstallationPlan& plan, const std::string& name) {
  return std::any_of(plan.files.begin(), plan.files.end(),
                     [&](const PackageFile& file) { return EqualsIgnoreCase(file.name, name); });
}

// Zero-padded lower-case hex: 0x1a2b becomes "00001a2b".
std::string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// One summary line per copy, shaped as "  name -> destination (1234 byte, CRC-32 00001a2b)".
std::string CopyLine(const FileCopy& copy) {
  return "  " + copy.file.name + " -> " + copy.to + " (" + std::to_string(copy.file.size) +
         " byte, CRC-32 " + Hex8(copy.file.crc) + ")\n";
}

}  // namespace

PackageCheck CheckPackage(Backends& backends, Toolkit& toolkit, UnzipEnvironment& unzip,
                          const std::string& package, const std::string& public_key_pem) {
  Files& files = backends.GetFiles();
  PackageCheck result;
  // Each refusal returns at once, with later fields left at their defaults; size is set only past
  // this point.
  if (!IsPlainFile(files, package)) {
    result.refusal = "pacchetto non trovato: " + package;
    return result;
  }
  result.size = files.FileSize(package).value_or(0);
  // A transfer stops past the cap, as a workstation's would.
  const std::string cap_text = backends.GetProcess().Environment(kMaxPackageBytesVariable);
  const uint64_t cap = BuildHttpLimits(cap_text.c_str()).max_body_bytes;
  // A size equal to the cap still passes.
  if (result.size > cap) {
    result.refusal = "Scarico non riuscito: il pacchetto ha " + std::to_string(result.size) +
                     " byte, oltre il limite di " + std::to_string(cap) + " byte";
    return result;
  }
  // With an empty key, signature_verified stays false, and Summary says so.
  if (!public_key_pem.empty()) {
    if (std::optional<std::string> failure = SignatureFailure(backends, package, public_key_pem)) {
      result.refusal = "Pacchetto non verificato: " + *failure;
      return result;
    }
    result.signature_verified = true;
  }

  // Declared before the unpacker, so it is destroyed after it: the folder and its extracted files
  // go only once the unpacker is gone.
  TempFolder folder;
  CollectedLog log;
  const ExitRequest never;
  PackageUnpacker unpacker(toolkit, files, log, unzip, backends.GetVersionInfo(),
                           backends.GetSignatures(), never);
  UnpackResult unpacked =
      unpacker.Unpack(package, folder.Path(), {kInstallationPlaceholder}, kDataPlaceholder);
  if (unpacked.kind != UnpackResult::Kind::kUnpacked) {
    result.refusal = log.lines.empty() ? "pacchetto rifiutato" : log.lines.back();
    return result;
  }
  result.plan = std::move(unpacked.plan);
  // The return as the workstation's unpacking finds it (an entry at the
  // package's root only), with the note its log quotes.
  result.return_note = std::move(unpacked.declared_return);
  // Lists the top level only. A name counts as other when the plan does not copy it and it is not
  // the return file; the return file is left out only when a return was declared.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    const std::string name = entry.path().filename().string();
    if (!InPlan(result.plan, name) && !(result.return_note && EqualsIgnoreCase(name, kFileRitorno)))
      result.other_entries.push_back(name);
  }
  std::sort(result.other_entries.begin(), result.other_entries.end());
  return result;
}

std::string Summary(const PackageCheck& check) {
  const InstallationPlan& plan = check.plan;
  std::string text = std::string(kMainExecutable) + ": " +
                     (plan.version.empty() ? "senza informazioni di versione"
                                           : "versione " + plan.version) +
                     "\n";
  text += "Ogni cartella di installazione riceve:\n";
  for (const FileCopy& copy : plan.executables) text += CopyLine(copy);
  text += "La cartella del database riceve:\n";
  for (const FileCopy& copy : plan.data_files) text += CopyLine(copy);
  if (plan.data_files.empty()) text += "  nessun file\n";
  if (!check.other_entries.empty()) {
    text += "Altre voci, estratte e lasciate nella cartella temporanea:";
    for (const std::string& name : check.other_entries) text += " " + name;
    text += "\n";
  }
  if (check.return_note)
    text += std::string("Ritorno dichiarato (") + kFileRitorno +
            "): può riportare le installazioni a una versione precedente. Nota: \"" +
            EscapeControls(*check.return_note) + "\"\n";
  text += check.signature_verified ? "Firma verificata\n" : "Firma non verificata (senza --key)\n";
  return text;
}

}  // namespace qd::pack
