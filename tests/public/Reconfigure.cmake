# A build tree configured with tests and benchmarks, then reconfigured without
# them (as the README's install and run commands do in build/release), still
# configures: their build folders stay behind from the first run.
# Arguments: SOURCE_DIR, GENERATOR. The tree lives in a folder under the
# temporary directory, removed at the end whatever the outcome.

if(DEFINED ENV{TMPDIR})
  set(_tmp "$ENV{TMPDIR}")
else()
  set(_tmp "/tmp")
endif()
string(RANDOM LENGTH 10 _suffix)
set(_dir "${_tmp}/zeb_reconfigure_${_suffix}")
file(REMOVE_RECURSE "${_dir}")

foreach(_options IN ITEMS "-DZEB_BUILD_TESTS=ON;-DZEB_BUILD_BENCHMARKS=ON"
                          "-DZEB_BUILD_TESTS=OFF;-DZEB_BUILD_BENCHMARKS=OFF")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${_dir}" -G "${GENERATOR}"
            -DCMAKE_BUILD_TYPE=Release ${_options}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    file(REMOVE_RECURSE "${_dir}")
    message(FATAL_ERROR "configuring with ${_options} failed:\n${_out}\n${_err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${_dir}")
