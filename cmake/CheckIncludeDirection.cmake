# Fails when a source includes a header of a module above it in the stack
# (config < ZEBVision < shared records < targets, capture, recording < ZEBSDK
# pipeline < ZEBAPI < viewer), when an exported header includes anything but
# the standard library and its own folder, when library code includes test
# support, or when a test-only header (*_testing.h) lies outside tests/.
# Run as: cmake -DROOT=<source tree> -P CheckIncludeDirection.cmake

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source tree) is not set")
endif()

set(violations "")

# check(<name> <forbidden include regex> <tests too> <folders...>): tests are
# the *_test.cpp sources; test support may be included by them only.
function(check name forbidden tests_too)
  set(files "")
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE found "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp"
         "${ROOT}/${folder}/*.cpp")
    list(APPEND files ${found})
  endforeach()
  foreach(file IN LISTS files)
    if(NOT tests_too AND file MATCHES "_test\\.cpp$")
      continue()
    endif()
    # The viewer's sample maker is test support that writes the bundled sample.
    if(file MATCHES "/samples/viewer/sample/")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
      if(header MATCHES "${forbidden}")
        file(RELATIVE_PATH relative "${ROOT}" "${file}")
        list(APPEND violations "${relative}: ${header} (${name})")
      endif()
    endforeach()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

set(pipeline "^ZEBSDK/(ObjectTracker|SLAM|Graph)/")
set(io "^(targets|capture|recording)/")

check("config includes nothing of ours"
      "^(module|ZEBVision|ZEBSDK|ZEBAPI|targets|capture|recording)/" FALSE config)
check("ZEBVision stays below the SDK"
      "^(ZEBSDK|ZEBAPI)/|${io}" TRUE module/ZEBVision)
check("shared records stay below targets and the pipeline"
      "${pipeline}|^ZEBAPI/|${io}" TRUE module/ZEBSDK/Records)
check("targets, capture and recording stay below the pipeline"
      "^ZEBSDK/(ObjectTracker|SLAM)/|^ZEBAPI/" TRUE targets capture recording)
check("the SDK stays below the exported interface" "^ZEBAPI/" TRUE module/ZEBSDK)
# Exported headers: the standard library and their own folder only.
check("exported headers use only the standard library"
      "/|^(Eigen|spdlog|fmt|ceres|cereal|GLFW|epoxy|assimp|omp)" FALSE module/ZEBAPI/Public)
check("the viewer uses only the exported interface"
      "^(module|ZEBVision|ZEBSDK|ZEBAPI/Private|config|targets|capture|recording)/|^Eigen"
      FALSE samples/viewer)
check("library code holds no test support" "^tests/" FALSE
      config module targets capture recording)

# Test-only headers live in tests/. Build trees (a CMakeCache.txt in the
# folder or one below it) and hidden folders are not searched.
set(misplaced "")
file(GLOB top_level LIST_DIRECTORIES true "${ROOT}/*")
foreach(folder IN LISTS top_level)
  get_filename_component(folder_name "${folder}" NAME)
  file(GLOB caches "${folder}/CMakeCache.txt" "${folder}/*/CMakeCache.txt")
  if(NOT IS_DIRECTORY "${folder}" OR folder_name STREQUAL "tests" OR folder_name MATCHES "^\\."
     OR caches)
    continue()
  endif()
  file(GLOB_RECURSE testing_headers "${folder}/*_testing.h")
  foreach(file IN LISTS testing_headers)
    file(RELATIVE_PATH relative "${ROOT}" "${file}")
    list(APPEND misplaced "${relative}")
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Includes that point up the module stack:\n  ${text}")
endif()
if(misplaced)
  list(JOIN misplaced "\n  " text)
  message(FATAL_ERROR "Test-only headers outside tests/ (they belong in tests/support):\n  ${text}")
endif()
message(STATUS "Every include points down the module stack; test-only headers are in tests/.")
