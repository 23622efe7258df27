// qdlulir-pack: the vendor's tool that makes and checks update packages with
// the rules the installing program applies (Linux only).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/package_check.h"
#include "pack/zip_writer.h"
#include "platform/backends.h"
#include "platform/console.h"
#include "platform/posix/posix_signer.h"
#include "platform/run_error.h"
#include "platform/text.h"
#include "update/package.h"
#include "update/package_signature.h"

namespace {

namespace fs = std::filesystem;
using qd::pack::PackageCheck;

// The help text: Run prints it to standard output for --help or -h with status 0, and Usage prints
// it to standard error with status 2 whenever a command or its arguments are not taken.
constexpr char kUsage[] =
    "Uso: qdlulir-pack make CARTELLA PACCHETTO.zip [--key PRIVATA.pem] [--ritorno \"nota\"]\n"
    "     qdlulir-pack check PACCHETTO.zip [--key PUBBLICA.pem]\n"
    "     qdlulir-pack --version | --help\n"
    "\n"
    "make   fa il pacchetto di aggiornamento con i file di CARTELLA (sottocartelle\n"
    "       comprese: nel pacchetto restano i loro percorsi, ma le postazioni estraggono\n"
    "       ogni voce col suo solo nome) e lo controlla come check. Rifiuta una cartella\n"
    "       senza VUVidedi.exe come file ordinario, con collegamenti o file speciali, o\n"
    "       che contiene qdLuLir-ritorno.txt; un pacchetto che le postazioni\n"
    "       rifiuterebbero non viene scritto.\n"
    "         --key PRIVATA.pem   firma il pacchetto in PACCHETTO.zip.sig (ECDSA P-256,\n"
    "                             SHA-256, come openssl dgst -sha256 -sign) e verifica\n"
    "                             la firma con la chiave pubblica corrispondente; senza,\n"
    "                             una PACCHETTO.zip.sig precedente viene rimossa\n"
    "         --ritorno \"nota\"    aggiunge la voce qdLuLir-ritorno.txt con la nota: il\n"
    "                             pacchetto può riportare le installazioni a una\n"
    "                             versione precedente di VUVidedi.exe\n"
    "check  fa al pacchetto i controlli che una postazione fa prima di installare: il\n"
    "       limite di dimensione, la firma (con --key PUBBLICA.pem, la chiave con cui\n"
    "       è costruito il programma: PACCHETTO.zip.sig deve esserne la firma), l'elenco\n"
    "       delle voci e l'estrazione completa in una cartella temporanea.\n"
    "\n"
    "Entrambi mostrano la versione di VUVidedi.exe e che cosa riceve ogni cartella\n"
    "di installazione e la cartella del database (PATHDB di cont.ini).\n"
    "\n"
    "Stato d'uscita: 0 pacchetto accettato, 1 cartella o pacchetto rifiutati (il\n"
    "motivo sullo standard error), 2 uso errato, 3 errore.\n"
    "\n"
    "Ambiente:\n"
    "  QDLULIR_MAX_PACKAGE_BYTES  come per qdlulir: abbassa il limite della build\n"
    "  TMPDIR                     dove check estrae il pacchetto (/tmp)\n";

// main and Run return these: a Refusal becomes 1, a RunError or another std::exception 3, and
// Usage returns 2.
constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kUsageError = 2;
constexpr int kFailed = 3;

// A refusal of the folder or the package: its reason goes to standard error.
struct Refusal {
  // main writes it after the prefix "qdlulir-pack: " and exits with kRefused.
  std::string reason;
};

struct Options {
  std::vector<std::string> operands;
  std::optional<std::string> key;
  std::optional<std::string> return_note;
};

// Reads from argv[2] on, past the program and the command. "--key" and "--ritorno" take the next
// argument as their value, whatever it starts with. A repeated option, an option with nothing
// after it, "--ritorno" outside make, or any other word starting with "--" fails the whole parse,
// and Run shows the usage. Example: "make rel out.zip --key k.pem" gives operands {rel, out.zip}
// and key k.pem.
std::optional<Options> ParseOptions(int argc, char** argv, bool with_return) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--key" && i + 1 < argc && !options.key) {
      options.key = argv[++i];
    } else if (with_return && argument == "--ritorno" && i + 1 < argc && !options.return_note) {
      options.return_note = argv[++i];
    } else if (argument.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      options.operands.push_back(argument);
    }
  }
  return options;
}

// The regular files of a release folder, as package entries ("/" between
// folders), in name order.
struct ReleaseFile {
  std::string entry;
  std::string path;
  int64_t modified = 0;  // seconds since the epoch
};

// symlink_status does not follow links, so a link, even to a regular file or folder, is refused
// like a device or a pipe. entry is the path below the folder with "/" separators, as "sub/a.dll".
std::vector<ReleaseFile> ReleaseFiles(const fs::path& folder) {
  std::vector<ReleaseFile> found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = item.symlink_status();
    const std::string entry = item.path().lexically_relative(folder).generic_string();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      throw Refusal{entry + " non è un file ordinario (un collegamento o un file speciale)"};
    // Compared on the file name alone and without case, so a return file in any subfolder refuses
    // the folder too.
    if (qd::EqualsIgnoreCase(item.path().filename().string(), qd::kFileRitorno))
      throw Refusal{"la cartella contiene " + entry + ": il ritorno a una versione precedente si " +
                    "dichiara con --ritorno \"nota\""};
    // Refused before anything is packed: an entry the archive cannot hold.
    if (const uint64_t size = item.file_size(); size > qd::pack::kMaxZipBytes)
      throw Refusal{entry + " ha " + std::to_string(size) + " byte: un pacchetto non contiene " +
                    "file di oltre " + std::to_string(qd::pack::kMaxZipBytes) + " byte"};
    const auto modified = std::chrono::file_clock::to_sys(item.last_write_time());
    found.push_back({entry, item.path().string(),
                     std::chrono::duration_cast<std::chrono::seconds>(
                         modified.time_since_epoch()).count()});
  }
  // Byte order of the entry text, upper case before lower case, so the same folder always gives
  // the same entry order.
  std::sort(found.begin(), found.end(),
            [](const ReleaseFile& a, const ReleaseFile& b) { return a.entry < b.entry; });
  // The whole entry must match, so the main executable counts only at the folder's top level:
  // "sub/" followed by its name does not.
  const bool has_main = std::any_of(found.begin(), found.end(), [](const ReleaseFile& file) {
    return qd::EqualsIgnoreCase(file.entry, qd::kMainExecutable);
  });
  if (!has_main)
    throw Refusal{std::string("manca ") + qd::kMainExecutable +
                  ", come file ordinario, nella cartella " + folder.string()};
  // The return entry may come on top.
  if (found.size() >= qd::pack::kMaxZipEntries)
    throw Refusal{"la cartella ha " + std::to_string(found.size()) +
                  " file: un pacchetto ne contiene meno di " +
                  std::to_string(qd::pack::kMaxZipEntries)};
  return found;
}

// `inner` lies in `folder` or below it.
bool Inside(const fs::path& inner, const fs::path& folder) {
  // weakly_canonical resolves the links along both paths, so an output reached through a link into
  // the folder is caught. The folder itself gives "." and counts as inside. A path on another root
  // gives an empty result, and a path beside the folder starts with ".."; both count as outside.
  const fs::path relative = fs::weakly_canonical(inner).lexically_relative(fs::weakly_canonical(folder));
  return !relative.empty() && *relative.begin() != "..";
}

class PackTool {
 public:
  // Members are built in declaration order, backends_ first, which the toolkit and the unzip
  // environment are taken from.
  PackTool()
      : backends_(qd::CreateBackends({})),
        toolkit_(backends_->CreateToolkit(true)),
        unzip_(backends_->GetFiles(), backends_->GetProcess(), backends_->GetLibraryLoader(),
               backends_->GetCodePage()) {}

  int Make(const Options& options) {
    if (options.operands.size() != 2) return Usage();
    const fs::path folder = fs::absolute(options.operands[0]);
    const fs::path output = fs::absolute(options.operands[1]);
    if (!fs::is_directory(folder)) throw Refusal{folder.string() + " non è una cartella"};
    // Keeps the package and its .part and signature files out of the release folder, where a later
    // make would pack them as release files.
    if (Inside(output, folder))
      throw Refusal{"il pacchetto " + output.string() + " starebbe nella cartella della release"};
    if (options.return_note && qd::IsBlank(*options.return_note))
      throw Refusal{"--ritorno vuole una nota che dica perché si torna indietro"};
    // The whole folder is checked before the first byte is written, so a refused folder leaves no
    // file behind.
    const std::vector<ReleaseFile> release = ReleaseFiles(folder);

    // Written beside the output under another name; only a package that
    // passed the check takes the output's name.
    const std::string part = output.string() + ".part";
    const std::string part_signature = part + qd::kSuffissoFirma;
    // On every way out, the destructor removes the .part package and its signature and ignores
    // errors. After a successful make both have already been renamed, so the removal finds
    // nothing.
    struct Leftovers {
      std::vector<std::string> paths;
      ~Leftovers() {
        std::error_code ignored;
        for (const std::string& path : paths) fs::remove(path, ignored);
      }
    } leftovers{{part, part_signature}};

    // Other writer failures, such as a failed write, go up as std::exception and end with status
    // 3.
    try {
      Pack(release, options.return_note, part);
    } catch (const qd::pack::TooLargeForZip& too_large) {
      // Found only once deflated: the archive as a whole past 4 GiB.
      throw Refusal{too_large.what()};
    }

    std::string public_key;
    // The public half comes from the private key itself, so the check below verifies the signature
    // just made. With no key it stays empty, and the check leaves the signature alone.
    if (options.key) public_key = Sign(*options.key, part, part_signature);
    // Throws a Refusal before the renames, so the output name only ever receives a package that
    // passed the check.
    const PackageCheck check = Check(part, public_key);

    fs::rename(part, output);
    const std::string signature = output.string() + qd::kSuffissoFirma;
    if (options.key) {
      fs::rename(part_signature, signature);
    } else if (fs::exists(fs::symlink_status(signature))) {
      fs::remove(signature);
      Say("Rimossa la firma di un pacchetto precedente: " + signature + "\n");
    }
    Say("Pacchetto: " + output.string() + " (" + std::to_string(check.size) + " byte)\n" +
        (options.key ? "Firma: " + signature + "\n" : "") + qd::pack::Summary(check));
    return kAccepted;
  }

  // Without --key the package's signature is not looked at.
  int CheckCommand(const Options& options) {
    if (options.operands.size() != 1) return Usage();
    const std::string package = fs::absolute(options.operands[0]).string();
    std::string public_key;
    if (options.key) {
      public_key = backends_->GetFiles().ReadAll(*options.key);
      // An empty key would mean "no signature required".
      if (public_key.empty()) throw Refusal{*options.key + " è vuoto"};
    }
    const PackageCheck check = Check(package, public_key);
    Say("Pacchetto: " + package + " (" + std::to_string(check.size) + " byte)\n" +
        qd::pack::Summary(check));
    return kAccepted;
  }

  static int Usage() {
    qd::WriteUserText(stderr, kUsage);
    return kUsageError;
  }

 private:
  static void Say(const std::string& text) { qd::WriteUserText(stdout, text); }

  // The release's files, and the return entry with its note, into the
  // archive `part`.
  void Pack(const std::vector<ReleaseFile>& release, const std::optional<std::string>& return_note,
            const std::string& part) {
    // Entries go in the order of release, which ReleaseFiles sorted, and each file is streamed
    // into the deflater in pieces as it is read. The return entry comes last: named
    // qd::kFileRitorno at the archive's root, dated now, and holding the note's bytes as given.
    qd::Files& files = backends_->GetFiles();
    qd::pack::ZipWriter zip(part);
    for (const ReleaseFile& file : release)
      zip.Add(file.entry, qd::pack::ToDosTime(file.modified),
              [&](const qd::pack::ZipWriter::Sink& sink) { files.ReadInPieces(file.path, sink); });
    if (return_note) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      zip.Add(qd::kFileRitorno, qd::pack::ToDosTime(now),
              [&](const qd::pack::ZipWriter::Sink& sink) {
                sink(return_note->data(), return_note->size());
              });
    }
    // Writes the central directory and the end record; without them the archive cannot be read
    // back.
    zip.Finish();
  }

  PackageCheck Check(const std::string& package, const std::string& public_key) {
    // CheckPackage reports a refusal in its result without throwing. This turns it into a Refusal,
    // so callers only ever get an accepted check.
    PackageCheck check = qd::pack::CheckPackage(*backends_, *toolkit_, unzip_, package, public_key);
    if (!check.refusal.empty()) throw Refusal{"una postazione lo rifiuterebbe: " + check.refusal};
    return check;
  }

  // Signs `package` into `signature`; returns the key's public half.
  std::string Sign(const std::string& key_file, const std::string& package,
                   const std::string& signature) {
    qd::Files& files = backends_->GetFiles();
    // Create gives no signer for a file that is not such a key, and that is refused with status 1.
    // A signer that then yields no signature or no public key ends with status 3.
    std::unique_ptr<qd::PosixSigner> signer = qd::PosixSigner::Create(files.ReadAll(key_file));
    if (!signer) throw Refusal{key_file + " non è una chiave privata ECDSA P-256 (PEM)"};
    // The signature covers the bytes of the .part file, which are the same bytes the rename later
    // moves to the output name.
    files.ReadInPieces(package, [&](const char* data, size_t size) { signer->Update(data, size); });
    const std::string bytes = signer->Finish();
    const std::string public_key = signer->PublicKeyPem();
    if (bytes.empty() || public_key.empty()) throw std::runtime_error("firma non riuscita");
    files.WriteAll(signature, bytes);
    return public_key;
  }

  std::unique_ptr<qd::Backends> backends_;
  std::unique_ptr<qd::Toolkit> toolkit_;
  qd::UnzipEnvironment unzip_;
};

int Run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    qd::WriteUserText(stdout, kUsage);
    return kAccepted;
  }
  // The release of the program whose rules the packages are checked with.
  if (command == "--version") {
    qd::WriteUserText(stdout, std::string("qdlulir-pack ") + QDLULIR_PACK_VERSION + "\n");
    return kAccepted;
  }
  if (command != "make" && command != "check") return PackTool::Usage();
  // Only make takes --ritorno.
  std::optional<Options> options = ParseOptions(argc, argv, command == "make");
  if (!options) return PackTool::Usage();
  // Built only after the arguments are accepted, so no backends are created for help, version or
  // usage errors.
  PackTool tool;
  return command == "make" ? tool.Make(*options) : tool.CheckCommand(*options);
}

}  // namespace

// Maps how a run ends to its status. A Refusal gives 1 with its reason. A RunError or another
// std::exception gives 3 with its description.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Refusal& refusal) {
    qd::WriteUserText(stderr, "qdlulir-pack: " + refusal.reason + "\n");
    return kRefused;
  } catch (const qd::RunError& error) {
    qd::WriteUserText(stderr, "qdlulir-pack: " + error.Describe() + "\n");
  } catch (const std::exception& error) {
    qd::WriteUserText(stderr, std::string("qdlulir-pack: ") + error.what() + "\n");
  }
  return kFailed;
}
