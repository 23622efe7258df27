# Shared part of the MinGW-w64 toolchain files; QD_MINGW_TRIPLET names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QD_MINGW_TRIPLET})

# The "-posix" compilers carry std::thread and friends; fall back to the plain ones.
foreach(lang C CXX)
  if(lang STREQUAL "C")
    set(tool gcc)
  else()
    set(tool g++)
  endif()
  find_program(QD_MINGW_${lang} NAMES ${QD_MINGW_TRIPLET}-${tool}-posix ${QD_MINGW_TRIPLET}-${tool})
  if(NOT QD_MINGW_${lang})
    message(FATAL_ERROR "${QD_MINGW_TRIPLET}-${tool} not found (Debian: g++-mingw-w64)")
  endif()
  set(CMAKE_${lang}_COMPILER ${QD_MINGW_${lang}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${QD_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: the program and the unzip library need no MinGW runtime
# DLL beside them (libgcc, libstdc++, winpthread, zlib are linked in).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs what the build makes, for try-runs and tests.
find_program(QD_WINE NAMES wine wine64)
if(QD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QD_WINE})
endif()

# zlib comes as both an import library and a static one: take the static one.
if(EXISTS /usr/${QD_MINGW_TRIPLET}/lib/libz.a)
  set(ZLIB_LIBRARY /usr/${QD_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "static zlib for MinGW")
  set(ZLIB_INCLUDE_DIR /usr/${QD_MINGW_TRIPLET}/include CACHE PATH "zlib headers for MinGW")
endif()
