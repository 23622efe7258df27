# ISA-L, the faster inflate (igzip) and CRC-32: on Linux Debian's libisal-dev,
# for the Windows builds the same library compiled from Debian's source
# package (isal-mingw.cmake); scripts/setup.sh installs or fetches both. Off by
# default in 32-bit Windows builds: ISA-L has no assembly for 32-bit x86, and
# its portable C inflates more slowly than zlib there
# (bench/unzip_wine_bench.sh --arch i686). Without it zlib does both jobs.
# Defines the option QDLULIR_FAST_INFLATE and, when it is on, the target
# qd_isal (headers as <isa-l/...>), visible to every folder.
include_guard(GLOBAL)

set(QD_FAST_INFLATE_DEFAULT ON)
if(WIN32 AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^x86_64")
  set(QD_FAST_INFLATE_DEFAULT OFF)
endif()
option(QDLULIR_FAST_INFLATE
       "Inflate and compute CRC-32 with ISA-L, zlib taking over the data it rejects"
       ${QD_FAST_INFLATE_DEFAULT})
if(QDLULIR_FAST_INFLATE AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/isal-mingw.cmake)
elseif(QDLULIR_FAST_INFLATE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET GLOBAL libisal)
  add_library(qd_isal INTERFACE IMPORTED GLOBAL)
  target_link_libraries(qd_isal INTERFACE PkgConfig::ISAL)
endif()
