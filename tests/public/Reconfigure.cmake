# A build tree configured with tests and benchmarks, then reconfigured without
# them (as the README's install and run commands do in build/release), still
# configures: their build folders stay behind from the first run.
# Arguments: SOURCE_DIR, GENERATOR. The tree lives in a folder under the
# temporary directory, removed at the end whatever the outcome.

include(${CMAKE_CURRENT_LIST_DIR}/ScratchFolder.cmake)
zeb_scratch_folder(zeb_reconfigure)

foreach(_options IN ITEMS "-DZEB_BUILD_TESTS=ON;-DZEB_BUILD_BENCHMARKS=ON"
                          "-DZEB_BUILD_TESTS=OFF;-DZEB_BUILD_BENCHMARKS=OFF")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${_dir}" -G "${GENERATOR}"
            -DCMAKE_BUILD_TYPE=Release ${_options}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    fail("configuring with ${_options} failed:\n${_out}\n${_err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${_dir}")
