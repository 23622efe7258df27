// The standard streams of the windowed program.
#pragma once

namespace qd::win32 {

// Once per process: standard output and standard error that the caller did
// not redirect go to the console the program was started from, if any, and
// both streams are in binary mode (lines end in a bare line feed, as on every
// other system). WriteUserText calls it before its first write.
void PrepareStandardStreams();

}  // namespace qd::win32
