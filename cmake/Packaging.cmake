# What an operator installs besides the binary (the manual page, the systemd
# units, the examples), and the Debian package made of it all by
# `cpack -G DEB`. Included last, so that CPack sees every install rule.
include(GNUInstallDirs)

set(SEGMENT_ACCOUNTING_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd units go, relative to the install prefix")

set(packaging_source "${PROJECT_SOURCE_DIR}/packaging")
set(packaging_build "${PROJECT_BINARY_DIR}/packaging")

# The manual page's date is that of the latest release, from the changelog's
# latest entry (" -- NAME <ADDRESS>  Tue, 15 Dec 2026 12:00:00 +0000").
file(STRINGS "${packaging_source}/debian/changelog" changelog_trailers REGEX "^ -- ")
list(GET changelog_trailers 0 changelog_trailer)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "packaging/debian/changelog: no date in '${changelog_trailer}'")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months "${CMAKE_MATCH_2}" month)
math(EXPR month "${month} + 1")
set(day "${CMAKE_MATCH_1}")
string(LENGTH "${day}" day_digits)
string(LENGTH "${month}" month_digits)
if(day_digits EQUAL 1)
  set(day "0${day}")
endif()
if(month_digits EQUAL 1)
  set(month "0${month}")
endif()
set(SEGMENT_ACCOUNTING_DATE "${CMAKE_MATCH_3}-${month}-${day}")

# The page's reference sections (settings, options, exit statuses, metrics,
# console messages) are README.md's tables, filled in by manual_page.py, so
# that the two never say different things. Debian compresses manual pages;
# man reads them either way.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
configure_file("${packaging_source}/segment-accounting.8.in" "${packaging_build}/segment-accounting.8.template" @ONLY)
add_custom_command(
  OUTPUT "${packaging_build}/segment-accounting.8"
  COMMAND Python3::Interpreter "${packaging_source}/manual_page.py" "${PROJECT_SOURCE_DIR}/README.md"
          "${packaging_build}/segment-accounting.8.template" "${packaging_build}/segment-accounting.8"
  DEPENDS "${packaging_source}/manual_page.py" "${PROJECT_SOURCE_DIR}/README.md"
          "${packaging_build}/segment-accounting.8.template"
  VERBATIM)
add_custom_command(
  OUTPUT "${packaging_build}/segment-accounting.8.gz"
  COMMAND gzip -9 -n -c "${packaging_build}/segment-accounting.8" > "${packaging_build}/segment-accounting.8.gz"
  DEPENDS "${packaging_build}/segment-accounting.8"
  VERBATIM)
add_custom_target(manual_page ALL DEPENDS "${packaging_build}/segment-accounting.8.gz")
install(FILES "${packaging_build}/segment-accounting.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# The service names the binary by its installed path, which only the install
# knows: `cmake --install --prefix` and CPack (prefix /usr) differ from the
# configured prefix. So the unit is filled in at install time, straight into
# its destination, leaving nothing in the build tree for parallel installs to
# share.
set(install_service [==[
  set(bindir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
  endif()
  set(SEGMENT_ACCOUNTING_BINARY "${bindir}/segment-accounting")
  set(unit_dir "@SEGMENT_ACCOUNTING_UNIT_DIR@")
  if(NOT IS_ABSOLUTE "${unit_dir}")
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
  endif()
  # The service, and the template of one instance per site.
  foreach(name segment-accounting.service segment-accounting@.service)
    set(unit "$ENV{DESTDIR}${unit_dir}/${name}")
    message(STATUS "Installing: ${unit}")
    configure_file("@packaging_source@/${name}.in" "${unit}" @ONLY)
    file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_dir}/${name}")
  endforeach()
]==])
string(CONFIGURE "${install_service}" install_service @ONLY)
install(CODE "${install_service}")
install(FILES "${packaging_source}/segment-accounting.timer" "${packaging_source}/segment-accounting@.timer"
  DESTINATION "${SEGMENT_ACCOUNTING_UNIT_DIR}")

# A stripped install (`cmake --install --strip`, and CPack) also drops the
# compiler's .comment and the .note section, as Debian's dh_strip does: they
# say only which compiler built the binary.
set(strip_comment [==[
  if(CMAKE_INSTALL_DO_STRIP)
    set(binary "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/segment-accounting")
    execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note "${binary}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]==])
string(CONFIGURE "${strip_comment}" strip_comment @ONLY)
install(CODE "${strip_comment}")

# Documentation files over 4 KB are installed compressed, as Debian's policy
# asks (gzip -9n: no name or time stamp, so the package builds the same every
# time); `zless` reads them. Decided at install time, by each file's size
# then, so that a file growing past the limit needs no change here.
function(install_documentation destination)
  foreach(file IN LISTS ARGN)
    install(CODE "
      set(source \"${file}\")
      set(destination \"${destination}\")
      if(NOT IS_ABSOLUTE \"\${destination}\")
        set(destination \"\${CMAKE_INSTALL_PREFIX}/\${destination}\")
      endif()
      get_filename_component(name \"\${source}\" NAME)
      file(SIZE \"\${source}\" size)
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${destination}\")
      if(size GREATER 4096)
        set(installed \"\${destination}/\${name}.gz\")
        message(STATUS \"Installing: \$ENV{DESTDIR}\${installed}\")
        execute_process(COMMAND gzip -9 -n -c \"\${source}\"
                        OUTPUT_FILE \"\$ENV{DESTDIR}\${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      else()
        set(installed \"\${destination}/\${name}\")
        message(STATUS \"Installing: \$ENV{DESTDIR}\${installed}\")
        file(COPY_FILE \"\${source}\" \"\$ENV{DESTDIR}\${installed}\")
      endif()
      file(CHMOD \"\$ENV{DESTDIR}\${installed}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${installed}\")
    ")
  endforeach()
endfunction()
install_documentation("${CMAKE_INSTALL_DOCDIR}" "${PROJECT_SOURCE_DIR}/README.md")
install_documentation("${CMAKE_INSTALL_DOCDIR}/examples"
    "${packaging_source}/segment-accounting.default"
    "${packaging_source}/logrotate-nginx"
    "${packaging_source}/segment-accounting.cron"
    "${packaging_source}/segment-accounting.alerts.yml"
    "${PROJECT_SOURCE_DIR}/example/schema.sql"
    "${PROJECT_SOURCE_DIR}/example/access.log")

# The settings file belongs in /etc, which a source install (prefix
# /usr/local, say) should not write to, nor overwrite on an upgrade. So it is
# its own component, left out of a plain `cmake --install` and put into the
# package, where dpkg keeps an operator's edits as a conffile.
install(FILES "${packaging_source}/segment-accounting.default"
  DESTINATION /etc/default RENAME segment-accounting
  COMPONENT conffiles EXCLUDE_FROM_ALL)

# What Debian asks of every package's documentation directory: the licence
# in the machine-readable copyright format, and the changelog, compressed.
# Only the package carries them; a source install has LICENSE beside it.
add_custom_command(
  OUTPUT "${packaging_build}/changelog.Debian.gz"
  COMMAND gzip -9 -n -c "${packaging_source}/debian/changelog" > "${packaging_build}/changelog.Debian.gz"
  DEPENDS "${packaging_source}/debian/changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${packaging_build}/changelog.Debian.gz")
install(FILES "${packaging_source}/debian/copyright" "${packaging_build}/changelog.Debian.gz"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${packaging_source}/debian/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME segment-accounting
  COMPONENT debian EXCLUDE_FROM_ALL)

# The package's version is the changelog's latest entry, which must be this
# project's version with a Debian revision after it.
file(STRINGS "${packaging_source}/debian/changelog" changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^segment-accounting \\(([^)-]+)-([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not 'segment-accounting (VERSION-REVISION) ...'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog's latest entry is ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_2}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME segment-accounting)
set(CPACK_PACKAGE_VENDOR "segment-accounting maintainers")
set(CPACK_PACKAGE_CONTACT "segment-accounting maintainers <ops@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "segment traffic accounting from the nginx access log")
set(CPACK_PACKAGE_DESCRIPTION "\
A one-shot job that reads nginx's access log, sums the body bytes of the
segment index requests per user and feed, and adds them to the day's rows of
an SQLite consumption database. A systemd timer starts it daily; on a host
with several sites, a templated timer per site. The units are installed but
not enabled.")
set(CPACK_STRIP_FILES ON)

# One package holding the default component and the conffiles one.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The libraries come from what the binary really links (dpkg-shlibdeps);
# adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${packaging_source}/debian/postinst"
    "${packaging_source}/debian/prerm"
    "${packaging_source}/debian/postrm"
    "${packaging_source}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
