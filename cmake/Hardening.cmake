# Debian's hardening flags, as dpkg-buildflags gives them to every package
# built on Debian: _FORTIFY_SOURCE, the stack protector, format checks, and a
# read-only GOT bound at start (relro, bindnow). Only the hardening flags are
# taken; optimisation and debug information stay the build type's, and the
# file prefix map that dpkg-buildflags derives from its working directory is
# left out. Builds with sanitizers or for fuzzing are left alone: fortified
# functions and the sanitizers' interceptors work against each other, and
# _FORTIFY_SOURCE warns without optimisation.
option(SEGMENT_ACCOUNTING_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
# Whether this build has them, for the package's test.
set(SEGMENT_ACCOUNTING_HARDENED OFF)

if(SEGMENT_ACCOUNTING_HARDENING AND NOT SEGMENT_ACCOUNTING_SANITIZE AND NOT SEGMENT_ACCOUNTING_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the hardening flags; "
                        "-DSEGMENT_ACCOUNTING_HARDENING=OFF builds without them")
  endif()
  set(hardening_flags)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              "${DPKG_BUILDFLAGS}" --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
    set(hardening_${kind} ${flags})
    list(APPEND hardening_flags ${flags})
  endforeach()
  add_compile_options(${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
  add_link_options(${hardening_LDFLAGS})
  set(SEGMENT_ACCOUNTING_HARDENED ON)
  list(JOIN hardening_flags " " hardening_flags)
  message(STATUS "Hardening flags from dpkg-buildflags: ${hardening_flags}")
endif()
