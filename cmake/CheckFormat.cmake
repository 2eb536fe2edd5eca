# Fails when a source differs from what clang-format makes of it with the
# tree's .clang-format. Skipped where clang-format is not installed.
# Run as: cmake -DROOT=<source tree> -P CheckFormat.cmake

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source tree) is not set")
endif()

find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
if(NOT CLANG_FORMAT)
  message("clang-format not found: format check skipped")
  return()
endif()

set(files "")
foreach(folder bench capture config fuzz module recording samples targets tests)
  file(GLOB_RECURSE found "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp"
       "${ROOT}/${folder}/*.cpp")
  list(APPEND files ${found})
endforeach()

execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
                WORKING_DIRECTORY ${ROOT}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n]*error: code should be clang-formatted[^\n]*" lines "${errors}")
  list(JOIN lines "\n" lines)
  message(FATAL_ERROR "Not formatted (run clang-format -i on these):\n${lines}")
endif()
