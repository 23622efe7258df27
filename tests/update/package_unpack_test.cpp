#include "update/package_unpack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checksum/crc32.h"
#include "platform/posix/posix_code_page.h"
#include "platform/posix/posix_library.h"
#include "platform/posix/posix_signatures.h"
#include "platform/posix/posix_version.h"
#include "support_lib/drive_sandbox.h"
#include "support_lib/fakes.h"
#include "support_lib/forwarding_files.h"
#include "support_lib/stored_zip.h"
#include "support/file_version.h"

namespace qd {
namespace {

using testing::MakeDirs;
using testing::MemoryLog;
using testing::NativeExists;
using testing::ReadFile;
using testing::StoredZip;
using testing::WriteFile;

std::string MainExecutable() {
  return ReadFile(std::string(QDLULIR_SOURCE_DIR) + "/tests/data/pe/version64.exe");
}

// C:\run holds the package; the unzip library lies in the program's folder.
class PackageUnpackTest : public ::testing::Test, public testing::DriveSandbox {
 protected:
  PackageUnpackTest() : versions_(files_), unzip_(files_, process_, loader_, code_page_) {
    const std::string library = std::string(QDLULIR_BIN_DIR) + "/vbuzip10.so";
    if (NativeExists(library)) {
      WriteFile(dir_.Sub("tool/vbuzip10.so"), ReadFile(library));
    } else {
      ADD_FAILURE() << "the unzip library is not built: " << library;
    }
    MakeDirs(dir_.Sub("run"));
  }
  // Unpacks a package of `entries` into C:\run for C:\app\ and C:\dati\.
  UnpackResult Unpack(const std::string& package) {
    MakeDirs(dir_.Sub("run"));
    WriteFile(dir_.Sub("run/VUVidedi.zip"), package);
    return Unpacker().Unpack("C:\\run\\VUVidedi.zip", "C:\\run", {"C:\\app\\"}, "C:\\dati");
  }
  PackageUnpacker Unpacker() {
    return PackageUnpacker(toolkit_, files_, log_, unzip_, versions_, signatures_, exit_);
  }

  testing::FakeProcess process_;
  testing::FakeToolkit toolkit_;
  MemoryLog log_;
  PosixLibraryLoader loader_;
  PosixCodePage code_page_;
  PosixVersionInfo versions_;
  PosixSignatures signatures_;
  UnzipEnvironment unzip_;
  ExitRequest exit_;
};

// A package the installation cannot take is refused with its cause logged,
// and its directory lists nothing: before anything is written when the
// listing shows it, after the unpacking when the unpacked files do.
TEST_F(PackageUnpackTest, APackageTheInstallationCannotTakeIsRefusedWithItsCause) {
  struct Case {
    const char* name;
    std::string package;
    std::string log_line;  // the whole line, or its start when it ends in "("
    bool written;          // anything unpacked before the refusal
  } cases[] = {
      {"main executable in a folder",
       StoredZip({{"sub/VUVidedi.exe", MainExecutable()}, {"TABELIX.DAT", "t"}}),
       "Pacchetto non valido: manca il file VUVidedi.exe nella cartella principale del "
       "pacchetto",
       false},
      {"two entries on one name",
       StoredZip({{"VUVidedi.exe", MainExecutable()}, {"a/TABELIX.DAT", "1"},
                  {"b/tabelix.dat", "2"}}),
       "Pacchetto non valido: le voci \"a\\TABELIX.DAT\" e \"b\\tabelix.dat\" finirebbero "
       "entrambe in tabelix.dat",
       false},
      {"not an archive", "<html>Manutenzione</html>",
       "Pacchetto non estratto: archivio non valido o danneggiato (", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoveTree(dir_.Sub("run"));
    log_.lines.clear();
    const UnpackResult result = Unpack(c.package);
    EXPECT_EQ(result.kind, UnpackResult::Kind::kRefused);
    ASSERT_EQ(log_.lines.size(), 1u);
    if (c.log_line.back() == '(') {
      EXPECT_EQ(log_.lines[0].rfind(c.log_line, 0), 0u) << log_.lines[0];
    } else {
      EXPECT_EQ(log_.lines[0], c.log_line);
    }
    EXPECT_EQ(NativeExists(dir_.Sub("run/TABELIX.DAT")) || NativeExists(dir_.Sub("run/tabelix.dat")),
              c.written);
    EXPECT_FALSE(Unpacker().Listing("C:\\run\\VUVidedi.zip"));
    EXPECT_FALSE(toolkit_.progress_shown);
  }
}

// True when the native paths `a` and `b` reach one file.
bool SameNativeFile(const std::string& a, const std::string& b) {
  struct stat at, bt;
  return stat(a.c_str(), &at) == 0 && stat(b.c_str(), &bt) == 0 && at.st_dev == bt.st_dev &&
         at.st_ino == bt.st_ino;
}

// A package that is taken: the plan lists what the installation writes,
// each file with the directory's size and CRC-32 and the SHA-256 of what was
// unpacked, the version of its main executable, and the note of a return to
// an older release on one line; the listing gives the same files unhashed.
TEST_F(PackageUnpackTest, APackageThatIsTakenGivesThePlanWithItsHashesVersionAndNote) {
  const std::string package =
      StoredZip({{"VUVidedi.exe", MainExecutable()}, {"TABELIX.DAT", std::string(5000, 'T')},
                 {"leggimi.txt", "l"}, {"qdLuLir-ritorno.txt", "torna alla 1.0\r\nperché sì\r\n"}});
  const UnpackResult result = Unpack(package);
  ASSERT_EQ(result.kind, UnpackResult::Kind::kUnpacked);
  EXPECT_TRUE(log_.lines.empty());
  EXPECT_EQ(result.plan.version, "1.0.0.12");
  EXPECT_EQ(VersionText(result.version), "1.0.0.12");
  ASSERT_TRUE(result.declared_return);
  EXPECT_EQ(*result.declared_return, "torna alla 1.0  perché sì");
  ASSERT_EQ(result.plan.files.size(), 2u);
  EXPECT_EQ(result.plan.files[1].name, "TABELIX.DAT");
  EXPECT_EQ(result.plan.files[1].size, 5000u);
  std::unique_ptr<Sha256> sha256 = signatures_.Digest();
  const std::string data(5000, 'T');
  sha256->Update(data.data(), data.size());
  EXPECT_EQ(result.plan.files[1].sha256, sha256->Finish());
  EXPECT_EQ(result.plan.data_files.size(), 1u);
  EXPECT_EQ(result.plan.executables.size(), 1u);
  EXPECT_EQ(toolkit_.pointer, kPointerHourglass);
  EXPECT_FALSE(toolkit_.progress_shown);
  // Each file was hashed as it is kept for the copies: the file itself, as
  // the library wrote it before it had a name, and no copy of it. Whoever
  // writes into it afterwards is seen.
  ASSERT_EQ(result.plan.sealed.size(), 2u);
  const SealedSource& kept = result.plan.sealed.at("C:\\run\\TABELIX.DAT");
  EXPECT_EQ(kept.written, files_.LastWriteTime("C:\\run\\TABELIX.DAT"));
  EXPECT_TRUE(SameNativeFile(kept.file->Path(), dir_.Sub("run/TABELIX.DAT")));
  EXPECT_TRUE(kept.file->Unchanged());
  EXPECT_EQ(files_.ReadAll("C:\\run\\TABELIX.DAT"), data);  // a reader is no writer
  EXPECT_TRUE(kept.file->Unchanged());
  WriteFile(dir_.Sub("run/TABELIX.DAT"), std::string(5000, 'F'));
  EXPECT_FALSE(kept.file->Unchanged());

  const auto listed = Unpacker().Listing("C:\\run\\VUVidedi.zip");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (size_t i = 0; i < listed->size(); ++i) {
    PackageFile unhashed = result.plan.files[i];
    unhashed.sha256.clear();
    EXPECT_EQ((*listed)[i], unhashed);
  }

  // Without a return note there is none.
  EXPECT_FALSE(Unpack(StoredZip({{"VUVidedi.exe", MainExecutable()}})).declared_return);
}

// Files that count the seals copied from a file and the files read whole,
// may say that a folder has little room, may keep each file itself as
// Windows does (no seal written as a file is unpacked; Seal holds the file
// at its name), may keep no unnamed file in place (a file system without
// leases), and may run `before_seal` just before a file is sealed.
class WatchedFiles : public testing::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  bool KeepsUnnamed(const std::string& folder) override {
    return keeps_in_place && !keeps_files_itself && ForwardingFiles::KeepsUnnamed(folder);
  }
  std::unique_ptr<SealedFile> Seal(const std::string& path) override {
    ++copied_seals;
    if (before_seal) before_seal(path);
    return keeps_files_itself ? Files::Seal(path) : ForwardingFiles::Seal(path);
  }
  std::unique_ptr<SealWriter> NewSeal(const std::string& folder, bool nameable) override {
    return keeps_files_itself ? nullptr : ForwardingFiles::NewSeal(folder, nameable);
  }
  void ReadInPieces(const std::string& path,
                    const std::function<void(const char* data, size_t size)>& take) override {
    ++reads;
    ForwardingFiles::ReadInPieces(path, take);
  }
  std::optional<uint64_t> FreeSpace(const std::string& path) override {
    return free ? free : ForwardingFiles::FreeSpace(path);
  }
  int copied_seals = 0;
  int reads = 0;
  std::optional<uint64_t> free;
  bool keeps_files_itself = false;
  bool keeps_in_place = true;
  std::function<void(const std::string& path)> before_seal;
};

// `data` with its last four bytes chosen so that its CRC-32 is `crc`: CRC-32
// runs backwards one byte at a time, since each entry of its table has a top
// byte of its own.
std::string WithCrc(std::string data, uint32_t crc) {
  static constexpr std::array<uint32_t, 256> kTable = crc32_table::Make();
  uint32_t state = ~crc;  // the register after the four bytes
  for (int i = 0; i < 4; ++i) {
    uint32_t index = 0;
    while (kTable[index] >> 24 != state >> 24) ++index;
    state = ((state ^ kTable[index]) << 8) | index;  // before a zero byte
  }
  // Four bytes taken into the register are four zero bytes taken into it
  // with those bytes folded in first.
  const size_t at = data.size() - 4;
  const uint32_t before = ~Crc32(0, data.data(), at);
  for (int i = 0; i < 4; ++i)
    data[at + i] = static_cast<char>(((before ^ state) >> (8 * i)) & 0xFF);
  return data;
}

// Each file is hashed as it is unpacked and kept as the library wrote it,
// whatever the room: no copy is written and nothing read back. Where no
// file can be kept in place and the run folder has room for the files and
// their seals, each is sealed as it is unpacked, its bytes written twice but
// read once; with less room each is sealed and hashed afterwards. The plan
// is the same every way; what is kept either stays what was hashed whatever
// is written at the file's name, or tells that it was written.
TEST_F(PackageUnpackTest, EachFileIsKeptAndHashedAsItIsUnpacked) {
  std::string data;
  for (uint64_t i = 0; data.size() < (3 << 20); ++i) data += std::to_string(i * 7919);
  const std::string package =
      StoredZip({{"VUVidedi.exe", MainExecutable()}, {"STRUTOX.DAT", data}, {"leggimi.txt", "l"}});
  std::unique_ptr<Sha256> sha256 = signatures_.Digest();
  sha256->Update(data.data(), data.size());
  const std::string expected = sha256->Finish();
  struct Case {
    const char* name;
    bool in_place;
    std::optional<uint64_t> free;
    int copied_seals;
    int reads;
  } cases[] = {
      {"kept in place", true, std::nullopt, 0, 0},
      {"kept in place, room for the files alone", true, 4 << 20, 0, 0},
      {"sealed, room for both", false, std::nullopt, 0, 0},
      {"sealed, room for the files alone", false, 4 << 20, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RemoveTree(dir_.Sub("run"));
    MakeDirs(dir_.Sub("run"));
    WriteFile(dir_.Sub("run/VUVidedi.zip"), package);
    WatchedFiles watched(files_);
    watched.free = c.free;
    watched.keeps_in_place = c.in_place;
    const UnpackResult result =
        PackageUnpacker(toolkit_, watched, log_, unzip_, versions_, signatures_, exit_)
            .Unpack("C:\\run\\VUVidedi.zip", "C:\\run", {"C:\\app\\"}, "C:\\dati");
    ASSERT_EQ(result.kind, UnpackResult::Kind::kUnpacked);
    EXPECT_EQ(watched.copied_seals, c.copied_seals);
    EXPECT_EQ(watched.reads, c.reads);
    ASSERT_EQ(result.plan.files.size(), 2u);
    EXPECT_EQ(result.plan.files[1].size, data.size());
    EXPECT_EQ(result.plan.files[1].sha256, expected);
    ASSERT_EQ(result.plan.sealed.size(), 2u);
    const SealedSource& kept = result.plan.sealed.at("C:\\run\\STRUTOX.DAT");
    EXPECT_EQ(kept.written, files_.LastWriteTime("C:\\run\\STRUTOX.DAT"));
    EXPECT_EQ(SameNativeFile(kept.file->Path(), dir_.Sub("run/STRUTOX.DAT")), c.in_place);
    WriteFile(dir_.Sub("run/STRUTOX.DAT"), "changed");
    EXPECT_TRUE(!kept.file->Unchanged() || files_.ReadAll(kept.file->Path()) == data);
    EXPECT_EQ(kept.file->Unchanged(), !c.in_place);
    const SealedSource& main = result.plan.sealed.at("C:\\run\\VUVidedi.exe");
    EXPECT_TRUE(main.file->Unchanged());
    EXPECT_EQ(files_.ReadAll(main.file->Path()), MainExecutable());
  }
}

// A file kept only once it is unpacked (held at its name where the platform
// keeps files themselves, as on Windows, or sealed afterwards for want of
// room) must still hold the bytes the library wrote: one rewritten at its
// name meanwhile, with the size and CRC-32 the package's directory gives, is
// refused with the difference logged, and nothing is planned.
TEST_F(PackageUnpackTest, AFileKeptAfterItsUnpackingMustHoldWhatTheLibraryWrote) {
  std::string data;
  for (uint64_t i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i * 104729);
  data.resize(1 << 20);
  const std::string twin = WithCrc(std::string(data.size() - 4, 'x') + "1234",
                                   Crc32(0, data.data(), data.size()));
  ASSERT_EQ(Crc32(0, twin.data(), twin.size()), Crc32(0, data.data(), data.size()));
  const std::string package =
      StoredZip({{"VUVidedi.exe", MainExecutable()}, {"STRUTOX.DAT", data}});
  struct Case {
    const char* name;
    bool keeps_files_itself;
    std::optional<uint64_t> free;
    bool rewritten;
  } cases[] = {
      {"held at its name", true, std::nullopt, false},
      {"held at its name, rewritten before", true, std::nullopt, true},
      {"sealed for want of room, rewritten before", false, 2 << 20, true},
  };
  // (Kept in place, a file is never unnamed to anyone but the library: the
  // cases are those where it is not kept so.)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines.clear();
    MakeDirs(dir_.Sub("run"));
    WriteFile(dir_.Sub("run/VUVidedi.zip"), package);
    WatchedFiles watched(files_);
    watched.keeps_files_itself = c.keeps_files_itself;
    watched.keeps_in_place = false;
    watched.free = c.free;
    watched.before_seal = [&](const std::string& path) {
      if (c.rewritten && path == "C:\\run\\STRUTOX.DAT")
        WriteFile(dir_.Sub("run/STRUTOX.DAT"), twin);
    };
    const UnpackResult result =
        PackageUnpacker(toolkit_, watched, log_, unzip_, versions_, signatures_, exit_)
            .Unpack("C:\\run\\VUVidedi.zip", "C:\\run", {"C:\\app\\"}, "C:\\dati");
    EXPECT_EQ(watched.copied_seals, 2);
    if (!c.rewritten) {
      ASSERT_EQ(result.kind, UnpackResult::Kind::kUnpacked);
      ASSERT_EQ(result.plan.files.size(), 2u);
      std::unique_ptr<Sha256> sha256 = signatures_.Digest();
      sha256->Update(data.data(), data.size());
      EXPECT_EQ(result.plan.files[1].sha256, sha256->Finish());
      EXPECT_TRUE(log_.lines.empty());
      continue;
    }
    EXPECT_EQ(result.kind, UnpackResult::Kind::kRefused);
    EXPECT_TRUE(result.plan.files.empty());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].rfind("Pacchetto non valido: C:\\run\\STRUTOX.DAT diverso da quello "
                                  "estratto dal pacchetto (1048576 byte, SHA-256 ",
                                  0),
              0u)
        << log_.lines[0];
  }
}

}  // namespace
}  // namespace qd
