# Fails when the upstream version of debian/changelog's latest entry is not
# the project's version (project(... VERSION) in CMakeLists.txt): the .deb
# takes its version from the changelog, the program and the zips from the
# project. CTest runs it:
#
#   cmake -DCHANGELOG=debian/changelog -DPROJECT_VERSION=1.00 \
#         -P cmake/check-changelog-version.cmake
#
# The upstream version is the entry's version without its epoch ("1:") and
# without the Debian revision after the last hyphen ("-1").
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]+ \\(([^) ]+)\\)")
  message(FATAL_ERROR
          "${CHANGELOG}: the first line names no version: '${first}'")
endif()
set(debian_version "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[0-9]+:" "" upstream "${debian_version}")
string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
if(NOT upstream STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
          "${CHANGELOG}: the latest entry is ${debian_version}, upstream "
          "version ${upstream}; the project's version (CMakeLists.txt) is "
          "${PROJECT_VERSION}. Add a changelog entry for ${PROJECT_VERSION} "
          "(dch -v ${PROJECT_VERSION}-1), or change the project's version.")
endif()
message(STATUS "${CHANGELOG}: ${debian_version}, upstream version "
        "${upstream}, the project's version")
