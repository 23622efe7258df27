// The records exchanged with the unzip library (vbuzip10): the wire format
// between the extractor and the library, shared by both sides. Little-endian;
// integers are 32-bit; addresses are native pointers (8 bytes on 64-bit
// builds), so the integer fields keep their offsets and the records grow only
// where an address stands.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Options of one request. The Boolean fields hold 1 or 0.
struct UnzipOptions {
  int32_t ExtractOnlyNewer;        // 0
  int32_t SpaceToUnderScore;       // 4
  int32_t PromptToOverwrite;       // 8
  int32_t MessageLevel;            // 12
  int32_t Reserved16;              // 16, not set by the extractor
  int32_t TestZip;                 // 20
  int32_t ListOnly;                // 24: 1 for a listing, 0 for an extraction
  int32_t Reserved28;              // 28
  int32_t Reserved32;              // 32
  int32_t UseFolderNames;          // 36
  int32_t OverwriteExisting;       // 40
  int32_t ConvertCRToCRLF;         // 44
  int32_t Reserved48;              // 48
  int32_t CaseSensitiveFileNames;  // 52
  int32_t Reserved56;              // 56
  const char* ArchivePath;         // 60: C string, single-byte code page
  const char* DestinationFolder;   // 64 (32-bit) / 64 (64-bit, aligned): C string
};

// Callbacks the library makes, synchronously, inside Wiz_SingleEntryUnzip.
typedef int32_t(UnzipTextCallback)(const char* text, uint32_t length);
typedef int32_t(UnzipOverwriteCallback)(const char* name);
typedef int32_t(UnzipPasswordCallback)(char* buffer, int32_t size, const char* prompt,
                                       const char* name);
// One entry of a listing: the 13 arguments each in its own slot; arguments 3
// to 8 carry 16-bit values, argument 13 one byte of flags (64 = encrypted).
typedef void(UnzipEntryCallback)(uint32_t compressed_size, uint32_t size, int32_t ratio,
                                 int32_t month, int32_t day, int32_t year, int32_t hour,
                                 int32_t minute, int32_t c, const char* path,
                                 const char* method, uint32_t crc, int32_t flags);
typedef int32_t(UnzipServiceCallback)(const char* text, uint32_t length);

struct UnzipCallbacks {
  UnzipTextCallback* Text;            // slot 0
  void* Unused;                       // slot 1, left empty
  UnzipOverwriteCallback* Overwrite;  // slot 2
  UnzipPasswordCallback* Password;    // slot 3
  UnzipEntryCallback* Entry;          // slot 4
  UnzipServiceCallback* Service;      // slot 5
  int32_t Trailing[5];                // 0 on the call
};

// 1024 slots: n names, then an empty C string, then null addresses.
inline constexpr int kUnzipNameListSlots = 1024;
struct UnzipNameList {
  const char* Names[kUnzipNameListSlots];
};

// Filled by UzpVersion2. Only bytes, so the layout is the same everywhere.
struct UnzipVersionInfo {
  uint32_t Length;             // 0: 64
  uint32_t Flags;              // 4
  char BetaLevel[10];          // 8
  char Date[20];               // 18
  char ZlibVersion[10];        // 38
  uint8_t Version1[4];         // 48: major, minor, patch, reserved
  uint8_t Version2[4];         // 52
  uint8_t Version3[4];         // 56
  uint8_t Version4[4];         // 60
};

typedef int32_t(WizSingleEntryUnzipFunction)(int32_t include_count, UnzipNameList* include,
                                             int32_t exclude_count, UnzipNameList* exclude,
                                             UnzipOptions* options, UnzipCallbacks* callbacks);
typedef int32_t(UzpVersion2Function)(UnzipVersionInfo* info);

// The bytes of each file an extraction writes, handed over as they are
// written (Wiz_SingleEntryUnzipWritten, an entry point of this library only).
// The calls come from the library's decoding threads, several files at a
// time; the calls for one file come from one thread, in order.
struct UnzipWrittenFiles {
  void* Context;
  // A file is about to be written at `path`: under the destination, "/"
  // between its parts, in the single-byte code page. Returns where its
  // bytes go, or null when they are not wanted.
  void* (*Begin)(void* context, const char* path);
  // The file's next `length` bytes. Not 0: the file cannot be written.
  int32_t (*Put)(void* file, const uint8_t* data, size_t length);
  // The file is done: `named` is 1 when it was written whole, matched its
  // CRC-32 and was given its name, else 0. `file` is not used again.
  void (*End)(void* file, int32_t named);
  // Optional (null: not called). The file was written whole and matched its
  // CRC-32, and is about to be given its name; until now it had none, so no
  // other process could open it. `handle` reads it: a POSIX descriptor open
  // for reading only, with no descriptor left open for writing. It stays
  // the library's (closed once the file is named): the taker duplicates it
  // to keep the file as it is now. Not called where the file had a name
  // while it was written (a temporary one), nor on Windows.
  void (*Unnamed)(void* file, intptr_t handle);
};

typedef int32_t(WizSingleEntryUnzipWrittenFunction)(int32_t include_count, UnzipNameList* include,
                                                    int32_t exclude_count, UnzipNameList* exclude,
                                                    UnzipOptions* options,
                                                    UnzipCallbacks* callbacks,
                                                    UnzipWrittenFiles* written);

}  // extern "C"

static_assert(offsetof(UnzipOptions, ExtractOnlyNewer) == 0);
static_assert(offsetof(UnzipOptions, SpaceToUnderScore) == 4);
static_assert(offsetof(UnzipOptions, PromptToOverwrite) == 8);
static_assert(offsetof(UnzipOptions, MessageLevel) == 12);
static_assert(offsetof(UnzipOptions, TestZip) == 20);
static_assert(offsetof(UnzipOptions, ListOnly) == 24);
static_assert(offsetof(UnzipOptions, UseFolderNames) == 36);
static_assert(offsetof(UnzipOptions, OverwriteExisting) == 40);
static_assert(offsetof(UnzipOptions, ConvertCRToCRLF) == 44);
static_assert(offsetof(UnzipOptions, CaseSensitiveFileNames) == 52);
static_assert(offsetof(UnzipOptions, ArchivePath) == 60 || sizeof(void*) == 8);
static_assert(sizeof(void*) == 4 ? sizeof(UnzipOptions) == 68 : true);
static_assert(sizeof(void*) == 4 ? sizeof(UnzipCallbacks) == 44 : true);
static_assert(sizeof(UnzipNameList) == kUnzipNameListSlots * sizeof(void*));
static_assert(sizeof(UnzipVersionInfo) == 64);
static_assert(offsetof(UnzipVersionInfo, BetaLevel) == 8);
static_assert(offsetof(UnzipVersionInfo, Version4) == 60);
