# ISA-L (igzip's inflate and its CRC-32) for the MinGW builds: compiled from
# Debian's source package, which scripts/setup.sh fetches, with ISA-L's own
# makefile into a static library. x86_64 gets its assembly (nasm); ISA-L has
# none for 32-bit x86, so i686 builds its portable C.
# Defines the imported target qd_isal (headers as <isa-l/...>).
set(QDLULIR_ISAL_SOURCE "" CACHE FILEPATH
    "Debian's libisal source archive (libisal_*.orig.tar.*); empty: the one scripts/setup.sh fetched")
set(qd_isal_archive "${QDLULIR_ISAL_SOURCE}")
if(NOT qd_isal_archive)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/isal-source.sh
                  OUTPUT_VARIABLE qd_isal_archive ERROR_VARIABLE qd_isal_error
                  RESULT_VARIABLE qd_isal_result OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT qd_isal_result EQUAL 0)
    message(FATAL_ERROR "ISA-L for the Windows build: ${qd_isal_error}"
            "(or configure with -DQDLULIR_FAST_INFLATE=OFF to inflate with zlib alone)")
  endif()
endif()

# The archive's SHA-256 as the source package's description (.dsc) beside it
# lists it, checked when the archive is unpacked.
get_filename_component(qd_isal_name ${qd_isal_archive} NAME)
get_filename_component(qd_isal_folder ${qd_isal_archive} DIRECTORY)
file(GLOB qd_isal_descriptions ${qd_isal_folder}/libisal_*.dsc)
set(qd_isal_hash "")
foreach(description IN LISTS qd_isal_descriptions)
  file(STRINGS ${description} qd_isal_lines REGEX "^ [0-9a-f]+ [0-9]+ ${qd_isal_name}$")
  foreach(line IN LISTS qd_isal_lines)
    string(REGEX MATCH "[0-9a-f]+" qd_isal_digest "${line}")
    string(LENGTH "${qd_isal_digest}" qd_isal_digest_length)
    if(qd_isal_digest_length EQUAL 64)  # not the MD5 or SHA-1 lines
      set(qd_isal_hash URL_HASH SHA256=${qd_isal_digest})
    endif()
  endforeach()
endforeach()
if(NOT qd_isal_hash)
  message(FATAL_ERROR "no SHA-256 for ${qd_isal_name} in a libisal_*.dsc beside it")
endif()

find_program(QD_MAKE NAMES make gmake REQUIRED)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^x86_64")
  find_program(QD_NASM nasm REQUIRED)
  set(qd_isal_target arch=mingw AS=${QD_NASM})
else()
  # Its C names no byte swap for 32-bit MinGW: the compiler's builtin.
  set(qd_isal_bswap ${CMAKE_BINARY_DIR}/isa-l/bswap32.h)
  file(WRITE ${qd_isal_bswap}
       "#define to_be32(x) __builtin_bswap32(x)\n#define bswap_32(x) __builtin_bswap32(x)\n")
  set(qd_isal_target arch=noarch "CFLAGS_noarch=-include ${qd_isal_bswap}")
endif()
# Under make the inner make shares the outer one's job slots.
if(CMAKE_GENERATOR MATCHES "Make")
  set(qd_isal_make "$(MAKE)")
else()
  set(qd_isal_make ${QD_MAKE} -j2)
endif()

include(ExternalProject)
set(qd_isal_dir ${CMAKE_BINARY_DIR}/isa-l)
ExternalProject_Add(qd_isal_build
  URL ${qd_isal_archive}
  ${qd_isal_hash}
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  PREFIX ${qd_isal_dir}
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND ""
  BUILD_COMMAND ${qd_isal_make} -f Makefile.unx units=igzip ${qd_isal_target}
                CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} DEBUG= have_threads=n lib
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_directory <SOURCE_DIR>/include
                  ${qd_isal_dir}/include/isa-l
          COMMAND ${CMAKE_COMMAND} -E copy <SOURCE_DIR>/bin/isa-l.a ${qd_isal_dir}/lib/libisal.a
  BUILD_BYPRODUCTS ${qd_isal_dir}/lib/libisal.a)

file(MAKE_DIRECTORY ${qd_isal_dir}/include)
add_library(qd_isal STATIC IMPORTED GLOBAL)
set_target_properties(qd_isal PROPERTIES
  IMPORTED_LOCATION ${qd_isal_dir}/lib/libisal.a
  INTERFACE_INCLUDE_DIRECTORIES ${qd_isal_dir}/include)
add_dependencies(qd_isal qd_isal_build)
