/*
 * Decides whether an update can be skipped because the installed files already match the plan.
 * MatchesRememberedList works without the package: files whose stamp is in the remembered list are
 * taken as they are, and the rest are read for size and CRC-32 against the package's list.
 * SameAsInstalled runs once the package is at hand and compares every copy byte for byte. Both
 * checks give up at the first file that differs or on any RunError. Both also say "needed" while
 * the database step of a previous run is still pending. SameBytes and DigestOf do the reading for
 * them.
 */
#include "update/not_needed.h"

#include <algorithm>
#include <vector>

#include "checksum/crc32.h"
#include "platform/run_error.h"

namespace qd {
namespace {

// Files are compared in pieces of this size.
constexpr size_t kPiece = size_t{1} << 20;

constexpr char kLogInstallazioniDiverse[] = "Installazioni diverse dall'elenco ricordato: ";
constexpr char kLogNonNecessario[] = "Aggiornamento non necessario: ";
constexpr char kLogNecessario[] = "Aggiornamento necessario: ";
constexpr char kLogVerificaNonRegistrata[] = "Installazioni verificate non registrate: ";
// Files that match while a run (of any workstation) has not ended the
// database step it began: they were copied, and the update is not over.
constexpr char kMotivoDatabaseInSospeso[] =
    "l'ultimo aggiornamento non ha concluso la verifica del database";

}  // namespace

// Reads both files in 1 MiB pieces at the same offset. A short piece ends the file: for 2.5 MiB
// the third read returns 0.5 MiB and the result is true. For exactly 2 MiB, a third empty read on
// both sides ends it. Files of different length differ in some piece.
bool SameBytes(Files& files, const std::string& a, const std::string& b) {
  if (!IsPlainFile(files, a) || !IsPlainFile(files, b)) return false;
  for (uint64_t offset = 0;; offset += kPiece) {
    const std::string left = files.ReadPart(a, offset, kPiece);
    const std::string right = files.ReadPart(b, offset, kPiece);
    if (left != right) return false;
    if (left.size() < kPiece) return true;
  }
}

// The CRC starts from 0 and grows piece by piece. sha256 stays "" unless a hasher is given; a
// caller's hasher is consumed by Finish.
std::optional<PackageFile> DigestOf(Files& files, const std::string& path, Sha256* sha256) {
  if (!IsPlainFile(files, path)) return std::nullopt;
  PackageFile digest;
  files.ReadInPieces(path, [&](const char* data, size_t size) {
    digest.crc = Crc32(digest.crc, data, size);
    digest.size += size;
    if (sha256) sha256->Update(data, size);
  });
  if (sha256) digest.sha256 = sha256->Finish();
  return digest;
}

// `now` collects the stamps of every file that matched, to replace the remembered list.
// `unchanged` counts those recognised from their stamp alone, without reading the file.
bool NotNeededCheck::MatchesRememberedList(const InstallationPlan& plan) {
  const std::vector<InstalledFile> verified = records_.LoadInstalled();
  std::vector<InstalledFile> now;
  size_t unchanged = 0;
  std::string differs;
  try {
    for (const FileCopy& copy : plan.AllCopies()) {
      const PackageFile& file = copy.file;
      std::optional<InstalledFile> stamp = InstalledNow(files_, copy.to, file.crc);
      if (stamp && stamp->size == file.size &&
          std::find(verified.begin(), verified.end(), *stamp) != verified.end()) {
        now.push_back(*stamp);
        ++unchanged;
        continue;
      }
      // Reached when the stamp is missing, has another size, or is not in the remembered list: the
      // file is read whole.
      std::optional<PackageFile> digest = DigestOf(files_, copy.to);
      if (!digest) {
        differs = copy.to + " non c'è";
      } else if (digest->size != file.size || digest->crc != file.crc) {
        differs = copy.to + " diverso (" + std::to_string(digest->size) + " byte, CRC " +
                  CrcText(digest->crc) + "; nel pacchetto " + std::to_string(file.size) +
                  " byte, CRC " + CrcText(file.crc) + ")";
      }
      // `differs` is set only on a mismatch, so the first differing file ends the loop.
      if (!differs.empty()) break;
      // A file that matched but gave no stamp is accepted and is not remembered.
      if (stamp) now.push_back(*stamp);
    }
  } catch (const RunError& error) {
    differs = error.Describe();
  }
  if (!differs.empty()) {
    log_.ScriviLog(kLogInstallazioniDiverse + differs + "; scarico completo");
    return false;
  }
  std::string why;
  // The list is rewritten only when some file had to be read; when all were unchanged it already
  // holds them. A failure to write it is logged and does not change the answer.
  if (unchanged < plan.Size() && !records_.RecordInstalled(now, why))
    log_.ScriviLog(kLogVerificaNonRegistrata + why);
  // Asked after the files: a run that copied them marked its database step
  // before its first copy.
  if (records_.DatabasePending()) {
    log_.ScriviLog(kLogNecessario + std::string(kMotivoDatabaseInSospeso) + "; scarico completo");
    return false;
  }
  log_.ScriviLog(kLogNonNecessario + std::string("risposta 304, pacchetto non scaricato; ") +
                 std::to_string(plan.Size()) +
                 " file installati uguali all'elenco del pacchetto (dimensione e CRC-32); versione " +
                 plan.version +
                 (unchanged == 0 ? std::string()
                                 : "; " + std::to_string(unchanged) +
                                       " riconosciuti da dimensione e data di modifica, come "
                                       "alla verifica precedente"));
  return true;
}

bool NotNeededCheck::SameAsInstalled(const InstallationPlan& plan) {
  // With nothing to compare there is no proof of sameness, so an empty plan counts as needed.
  if (plan.Size() == 0) return false;
  try {
    for (const FileCopy& copy : plan.AllCopies()) {
      if (!SameBytes(files_, copy.from, copy.to)) {
        log_.ScriviLog(kLogNecessario + copy.to + " diverso dal pacchetto");
        return false;
      }
    }
  } catch (const RunError& error) {
    log_.ScriviLog(kLogNecessario + error.Describe());
    return false;
  }
  // Even when every byte matches, a pending database step keeps the update needed.
  if (records_.DatabasePending()) {
    log_.ScriviLog(kLogNecessario + std::string(kMotivoDatabaseInSospeso));
    return false;
  }
  log_.ScriviLog(kLogNonNecessario + std::string("confronto dopo il download; ") +
                 std::to_string(plan.Size()) +
                 " file installati uguali byte per byte a quelli del pacchetto; versione " +
                 plan.version);
  return true;
}

}  // namespace qd
