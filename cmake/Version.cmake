# Version text of the build (config::Version, `--version`, and the packages' version), one that
# dpkg and rpm both accept and order the same way:
#   X.Y.Z                 on a commit tagged vX.Y.Z (annotated or lightweight): the release
#   X.Y.Z+N.gHASH         N commits after tag vX.Y.Z: after that release, before the next one
#   X.Y.Z~N.gHASH         no vX.Y.Z tag reachable: X.Y.Z from the VERSION file (the release line
#                         being worked on) and N the commit count, a pre-release ("~" orders
#                         before the release in dpkg and rpm)
#   ... .dirty            appended when tracked files differ from the commit; on a tagged commit
#                         the text is then X.Y.Z+0.gHASH.dirty, after the release, not the release
#   X.Y.Z~0.unknown       outside a git checkout (no .git, or no git): before every build of X.Y.Z
#                         from a checkout ("~0.unknown", not "~unknown": dpkg puts letters after
#                         digits, rpm puts them before)
# KS_VERSION, when the builder gives one (a packager's own version), wins, and must itself be a
# version dpkg and rpm accept. Tags not of the form vX.Y.Z (v1.0-rc1, release-7) are ignored.
# The VERSION file must agree with the release tags: a tagged commit whose VERSION names another
# release, or a VERSION older than the tag reachable, stops the configuration.
#
# Runs in a project (CMakeLists.txt includes it) or as a script on a source folder, the current
# folder (`cmake -DKS_VERSION= -P cmake/Version.cmake`, what tests/scripts does); either way it
# sets KS_VERSION.

# A version both accept: starts with a digit; letters, digits, ".", "+" and "~" (rpm takes no "-"
# in its Version, which separates the Release; dpkg would take the last "-" as a Debian revision)
set(ks_version_chars "^[0-9][A-Za-z0-9.+~]*$")
if(NOT "${KS_VERSION}" STREQUAL "")
  if(NOT "${KS_VERSION}" MATCHES "${ks_version_chars}")
    message(FATAL_ERROR "KS_VERSION \"${KS_VERSION}\" is not a version dpkg and rpm both accept: it must "
            "start with a digit and hold only letters, digits, \".\", \"+\" and \"~\" (no \"-\", no space), "
            "e.g. 1.2.3 or 1.2.3+local1")
  endif()
  message(STATUS "ks-installer version: ${KS_VERSION} (given)")
  return()
endif()

set(ks_version_file "${CMAKE_CURRENT_SOURCE_DIR}/VERSION")
if(NOT EXISTS "${ks_version_file}")
  message(FATAL_ERROR "${ks_version_file} is missing: it holds the release line, X.Y.Z (or give KS_VERSION)")
endif()
file(READ "${ks_version_file}" ks_line)
string(STRIP "${ks_line}" ks_line)
if(NOT ks_line MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "${ks_version_file} says \"${ks_line}\": it must hold the release line as X.Y.Z, e.g. 0.9.0")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ks_version_file}")

find_program(GIT_EXECUTABLE git)
set(KS_VERSION "${ks_line}~0.unknown")
if(GIT_EXECUTABLE AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/.git")
  # the newest vX.Y.Z tag reachable ("v*[!0-9.]*" leaves out v1.0-rc1 and the like), or with
  # --always the abbreviated hash alone; ".dirty" after either when the work tree has changes
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --long --abbrev=7 --dirty=.dirty --always
                          --match "v[0-9]*.[0-9]*.[0-9]*" --exclude "v*[!0-9.]*"
                  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                  OUTPUT_VARIABLE ks_described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(ks_described MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)-([0-9]+)-g([0-9a-f]+)(\\.dirty)?$")
    set(ks_tag "${CMAKE_MATCH_1}")
    set(ks_count "${CMAKE_MATCH_2}")
    set(ks_hash "${CMAKE_MATCH_3}")
    set(ks_dirty "${CMAKE_MATCH_4}")
    if(ks_count EQUAL 0 AND NOT ks_tag VERSION_EQUAL ks_line)
      message(FATAL_ERROR "this commit is tagged v${ks_tag}, but ${ks_version_file} says ${ks_line}: "
              "a release's VERSION names the release (change VERSION to ${ks_tag}, or move the tag)")
    endif()
    if(ks_line VERSION_LESS ks_tag)
      message(FATAL_ERROR "${ks_version_file} says ${ks_line}, older than the release tag v${ks_tag} this commit "
              "follows: its builds would order before that release (VERSION names the next release, "
              "${ks_tag} or later)")
    endif()
    if(ks_count EQUAL 0 AND ks_dirty STREQUAL "")
      set(KS_VERSION "${ks_tag}")
    else()
      set(KS_VERSION "${ks_tag}+${ks_count}.g${ks_hash}${ks_dirty}")
    endif()
  elseif(ks_described MATCHES "^([0-9a-f]+)(\\.dirty)?$")
    set(ks_hash "${CMAKE_MATCH_1}")
    set(ks_dirty "${CMAKE_MATCH_2}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                    OUTPUT_VARIABLE ks_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(ks_count MATCHES "^[0-9]+$")
      set(KS_VERSION "${ks_line}~${ks_count}.g${ks_hash}${ks_dirty}")
    endif()
  endif()
endif()
if(NOT KS_VERSION MATCHES "${ks_version_chars}")
  message(FATAL_ERROR "the version text \"${KS_VERSION}\" is not one dpkg and rpm both accept")
endif()
message(STATUS "ks-installer version: ${KS_VERSION}")
