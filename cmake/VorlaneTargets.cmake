# Shared helpers for the project's targets: every library, program, test and benchmark
# gets the same warnings and sanitizer flags through these functions.

function(vorlane_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12's flow-based warnings misfire on standard-library code once the optimiser inlines it
  # (vector inserts, optionals). They stay errors in the debug and sanitizer builds, which CI runs,
  # and are reported as warnings in optimised builds.
  target_compile_options(${target} PRIVATE
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
                               -Wno-error=array-bounds -Wno-error=restrict>)
  if(VORLANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# vorlane_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per source folder; the folder's parent directory of the project root is
# the include root, so headers are included as "platform/dispatch/serial_queue.h".
function(vorlane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vorlane_apply_flags(${name})
  if(VORLANE_SANITIZE)
    target_link_options(${name} INTERFACE -fsanitize=address,undefined)
  endif()
endfunction()

# vorlane_executable(<name> SOURCES ... [DEPS ...])
function(vorlane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vorlane_apply_flags(${name})
endfunction()

# vorlane_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest program registered with CTest test by test. Unit tests get the label "unit";
# tests against real daemons pass LABELS integration.
function(vorlane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vorlane_apply_flags(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Adds every direct sub-folder that has a CMakeLists.txt, in name order, so that a new area needs
# no edit of its parent's list.
function(vorlane_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vorlane_test_folder(<name> [DEPS ...] [INTEGRATION_DEPS ...])
# Builds the folder's *_test.cpp files into <name>_tests (label "unit") and its
# *_integration_test.cpp files into <name>_integration_tests (label "integration": they need the
# daemons that script/test starts).
function(vorlane_test_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;INTEGRATION_DEPS;SUPPORT" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB integration CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_integration_test.cpp)
  if(integration)
    list(REMOVE_ITEM unit ${integration})
  endif()
  if(unit)
    vorlane_test(${name}_tests SOURCES ${unit} ${ARG_SUPPORT} DEPS ${ARG_DEPS})
  endif()
  if(integration)
    vorlane_test(${name}_integration_tests SOURCES ${integration} ${ARG_SUPPORT}
                 DEPS ${ARG_DEPS} ${ARG_INTEGRATION_DEPS} LABELS integration TIMEOUT 300)
  endif()
endfunction()
