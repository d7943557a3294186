# Version text: KS_VERSION when the builder gives one (a build outside git, a packager's own
# version); else from version control: `git describe` (tag, commits since it, abbreviated hash);
# without a tag, "0.0.0-N-gHASH" from the commit count; outside a checkout, "0.0.0-unknown".
find_package(Git QUIET)
if(NOT KS_VERSION STREQUAL "")
  message(STATUS "ks-installer version: ${KS_VERSION} (given)")
  return()
endif()
if(GIT_FOUND AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --abbrev=7 --dirty
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE ks_described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(KS_VERSION "${ks_described}")
  if(KS_VERSION STREQUAL "")
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE ks_count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE ks_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT ks_hash STREQUAL "")
      set(KS_VERSION "0.0.0-${ks_count}-g${ks_hash}")
    endif()
  endif()
endif()
if(KS_VERSION STREQUAL "")
  set(KS_VERSION "0.0.0-unknown")
endif()
message(STATUS "ks-installer version: ${KS_VERSION}")
