// The C entry points of the unzip library. Nothing escapes across them: every
// failure becomes a result code.
#include <zlib.h>

#include <cstring>
#include <initializer_list>

#include "ziplib/unzip_codes.h"
#include "ziplib/unzip_records.h"
#include "ziplib/unzip_request.h"

#if defined(_WIN32)
#define QD_ZIPLIB_EXPORT __declspec(dllexport)
#else
#define QD_ZIPLIB_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Version of this library: 1.0.0.
constexpr uint8_t kMajor = 1;
constexpr uint8_t kMinor = 0;
constexpr uint8_t kPatch = 0;

void CopyText(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(field, text, size - 1);
}

}  // namespace

extern "C" {

QD_ZIPLIB_EXPORT int32_t Wiz_SingleEntryUnzip(int32_t include_count, UnzipNameList* include,
                                              int32_t exclude_count, UnzipNameList* exclude,
                                              UnzipOptions* options, UnzipCallbacks* callbacks) {
  return qd::ziplib::ExecuteRequest(include_count, include, exclude_count, exclude, options,
                                     callbacks);
}

// Wiz_SingleEntryUnzip, with the bytes of every file written handed to
// `written` as well (null: none are).
QD_ZIPLIB_EXPORT int32_t Wiz_SingleEntryUnzipWritten(int32_t include_count,
                                                     UnzipNameList* include,
                                                     int32_t exclude_count,
                                                     UnzipNameList* exclude,
                                                     UnzipOptions* options,
                                                     UnzipCallbacks* callbacks,
                                                     UnzipWrittenFiles* written) {
  return qd::ziplib::ExecuteRequest(include_count, include, exclude_count, exclude, options,
                                     callbacks, written);
}

// Fills the record: the beta-level text is empty for a release, the date is
// the build date, the compression text is zlib's version; the four version
// groups all hold this library's version.
QD_ZIPLIB_EXPORT int32_t UzpVersion2(UnzipVersionInfo* info) {
  if (info == nullptr) return kUnzipBadRequest;
  info->Length = sizeof(UnzipVersionInfo);
  info->Flags = 0;
  CopyText(info->BetaLevel, sizeof info->BetaLevel, "");
  CopyText(info->Date, sizeof info->Date, __DATE__);
  CopyText(info->ZlibVersion, sizeof info->ZlibVersion, zlibVersion());
  for (uint8_t* group : {info->Version1, info->Version2, info->Version3, info->Version4}) {
    group[0] = kMajor;
    group[1] = kMinor;
    group[2] = kPatch;
    group[3] = 0;
  }
  return kUnzipOk;
}

}  // extern "C"
