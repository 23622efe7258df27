// What the unzip library (vbuzip10) answers and expects beyond the records of
// unzip_records.h: result codes, overwrite answers, message levels and the
// meaning of the listing's arguments. Shared by the library and its callers.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes of Wiz_SingleEntryUnzip.
//
// A request goes on past a problem with one entry (the other entries are
// still listed, tested or extracted) and returns the highest code met, so the
// more serious problems carry the higher numbers. Every problem is also
// described through the text callback, whatever the message level.
// Codes from 40 up stop the request before any entry is written.
// ---------------------------------------------------------------------------
inline constexpr int32_t kUnzipOk = 0;  // everything asked for was done
// An include name matched no entry of the archive.
inline constexpr int32_t kUnzipNoMatch = 11;
// An entry was skipped because writing it would be unsafe: a name that is
// empty, absolute, holds "..", ":", a reserved device name, control or
// wildcard characters, or a component ending in a blank or "."; a
// symbolic-link entry; a destination folder or file that is a link, or a
// folder where a file should go.
inline constexpr int32_t kUnzipUnsafeEntry = 20;
// An entry uses a compression method or an encryption (AES, strong
// encryption) that the library cannot read.
inline constexpr int32_t kUnzipUnsupported = 21;
// An encrypted entry was skipped: no password was given, it was refused, or
// every password tried was wrong.
inline constexpr int32_t kUnzipBadPassword = 22;
// An entry's data is damaged: CRC-32 mismatch, invalid compressed data, data
// shorter or longer than declared, a local header that disagrees with the
// central directory, or sizes that its method cannot produce.
inline constexpr int32_t kUnzipEntryCorrupt = 23;
// A file or folder could not be created, written or renamed into place.
inline constexpr int32_t kUnzipWriteFailed = 24;
// The service callback asked to stop; entries begun before were finished.
inline constexpr int32_t kUnzipCancelled = 30;
// The archive file cannot be opened or read.
inline constexpr int32_t kUnzipArchiveNotFound = 40;
// The file is not a ZIP archive, is truncated, or its central directory is
// inconsistent (offsets, counts or sizes outside the file).
inline constexpr int32_t kUnzipBadArchive = 41;
// Entries share or overlap their data, or reach into the central directory:
// the shape of a decompression bomb. Nothing is extracted.
inline constexpr int32_t kUnzipOverlappingEntries = 42;
// The selected entries declare more data than the destination has room for,
// keeping kUnzipFreeSpaceMargin bytes free.
inline constexpr int32_t kUnzipNoSpace = 43;
inline constexpr uint64_t kUnzipFreeSpaceMargin = uint64_t{32} << 20;
// The request itself is malformed (missing records, no archive path, no
// destination folder for an extraction, a name list count out of range).
inline constexpr int32_t kUnzipBadRequest = 50;
// An unexpected internal failure (out of memory and the like).
inline constexpr int32_t kUnzipInternalError = 51;

// ---------------------------------------------------------------------------
// Answers of the overwrite callback. It is called only when
// PromptToOverwrite is 1, OverwriteExisting is 0 and the file to be written
// already exists. The name passed is the entry's destination relative to the
// destination folder, with "/" separators.
// ---------------------------------------------------------------------------
// Decide by the options, as if there had been no question: replace when
// ExtractOnlyNewer is set (the entry is then known to be newer), else keep
// the existing file.
inline constexpr int32_t kOverwriteDefault = 100;
inline constexpr int32_t kOverwriteYes = 101;     // replace this file
inline constexpr int32_t kOverwriteNo = 102;      // keep this file
inline constexpr int32_t kOverwriteAll = 103;     // replace it and every later one, unasked
inline constexpr int32_t kOverwriteNone = 104;    // keep it and every later one, unasked
inline constexpr int32_t kOverwriteCancel = 105;  // keep it and stop the request (kUnzipCancelled)
// Any other value counts as kOverwriteDefault.

// How an existing destination file is treated, in this order:
//  1. ExtractOnlyNewer = 1 and the entry is not newer than the file: kept.
//  2. OverwriteExisting = 1: replaced.
//  3. PromptToOverwrite = 1: the overwrite callback decides.
//  4. ExtractOnlyNewer = 1 (the entry is newer): replaced.
//  5. Otherwise kept, with a message. Keeping a file is not a problem for
//     the result code.
// A file is replaced by renaming the fully written and checked new file over
// it; a destination that is a folder or a link is never replaced.

// ---------------------------------------------------------------------------
// The other options, as the library reads them (1 = set):
//   SpaceToUnderScore  blanks in the written file and folder names become "_".
//   TestZip            every selected entry is decoded and its CRC-32 checked;
//                      nothing is written and the destination is not needed.
//   UseFolderNames     0 writes every file straight into the destination and
//                      creates no folders; 1 recreates the entries' folders.
//   ConvertCRToCRLF    text entries (marked as text by their writer, or whose
//                      first 64 KiB hold no NUL or stray control character)
//                      get CR LF line ends: LF, CR and CR LF all become CR LF.
//                      The CRC-32 is checked on the bytes as stored.
//   CaseSensitiveFileNames  0 matches the name lists without regard to the
//                      case of ASCII and Latin-1 letters.
// Name lists: "*" stands for any run of characters ("/" included), "?" for
// one character; "\" counts as "/". An entry is selected when the include
// list is empty or one of its names matches, and no exclude name matches.
// Names are checked for safety after the transforms above; the file layer
// then opens every folder on the way without following links.
// ---------------------------------------------------------------------------
// MessageLevel: how much the text callback reports.
//   0 (and below): only problems (skipped entries, errors, warnings).
//   1: also one line per entry written, tested or created ("  inflating: a/b")
//      and the archive comment.
//   2 (and above): also a closing summary line of the request.
// A listing always reports the archive comment when there is one.
// Texts are single-byte C strings in the system code page (UTF-8 on POSIX,
// the ANSI code page on Windows); the length passed counts the terminating
// NUL, so a text of one character arrives with length 2. Texts longer than
// 31,998 bytes are cut there.
// ---------------------------------------------------------------------------
inline constexpr uint32_t kUnzipMaxTextLength = 31998;

// ---------------------------------------------------------------------------
// Service callback: called once per selected entry, before the entry is
// listed, tested or extracted, with the entry's path ("/" separators, system
// code page, length counting the NUL). Returning 1 stops the request with
// kUnzipCancelled; entries already under way are finished first.
//
// Password callback: called with a zeroed 256-byte buffer, its size, a prompt
// text and the entry's path. It returns 0 after writing a password (at most
// 255 bytes, NUL-terminated or filling the buffer up to the bytes written),
// 1 to refuse. After a refusal the library asks no more in that request; a
// wrong password is asked for again up to three times per entry. The last
// password that worked is tried first on later entries.
// ---------------------------------------------------------------------------
inline constexpr int32_t kUnzipPasswordBufferSize = 256;
inline constexpr int kUnzipPasswordTries = 3;

// ---------------------------------------------------------------------------
// Entry callback of a listing (ListOnly = 1), once per selected entry in the
// order of the central directory, directories included (their paths end in
// "/"):
//   compressed_size  the compressed size (with the 12-byte encryption header)
//   size             the uncompressed size; both saturate at 0xFFFFFFFF
//   ratio            compressed size x 100 / size, rounded to the nearest
//                    integer (0 for an empty entry, at most 32767), so that
//                    size x ratio / 100 gives back the compressed size
//   month, day, year, hour, minute  the entry's DOS date and time, the year
//                    in full (1980 to 2107)
//   c                'E' for an encrypted entry, ' ' otherwise
//   path             the entry's path, "/" separators, system code page
//   method           "Stored", "Deflated", "Deflate64", "BZip2", "LZMA",
//                    "Zstd", "XZ", "PPMd", "AES", ... or "Unknown"
//   crc              the CRC-32 from the central directory
//   flags            the bits below
// ---------------------------------------------------------------------------
inline constexpr int32_t kUnzipEntryText = 1;        // marked as text by its writer
inline constexpr int32_t kUnzipEntryFolder = 2;      // a folder entry
inline constexpr int32_t kUnzipEntryLink = 4;        // a symbolic-link entry (never created)
inline constexpr int32_t kUnzipEntryEncrypted = 64;  // encrypted (any kind)

// Entry names without the UTF-8 flag (bit 11) are read as code page 437, the
// format's own, except that names written on Unix systems that are valid
// UTF-8 are taken as UTF-8, and a Unicode path extra field whose checksum
// matches the name replaces it.
