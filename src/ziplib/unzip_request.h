// One request of Wiz_SingleEntryUnzip: listing, testing or extracting an
// archive with the options, name lists and callbacks of unzip_records.h. The
// result codes and answers are those of unzip_codes.h.
//
// Entries are decoded on worker threads, several at a time, and each file
// is given its name by the worker once its CRC matched; every callback is
// made on the calling thread, in the order of the central directory. Two
// entries bound for the same file never run at once.
#pragma once

#include <cstdint>

#include "ziplib/unzip_records.h"

namespace qd::ziplib {

// Runs a whole request. Never throws. The bytes of each file an extraction
// writes go to `written` too, when given.
int32_t ExecuteRequest(int32_t include_count, const UnzipNameList* include, int32_t exclude_count,
                        const UnzipNameList* exclude, const UnzipOptions* options,
                        const UnzipCallbacks* callbacks,
                        const UnzipWrittenFiles* written = nullptr);

// Number of decoding threads used by a request: 0 decodes on the calling
// thread. Set by tests; by default one per processor, at most 4.
void SetWorkerThreadsForTesting(int threads);

}  // namespace qd::ziplib
