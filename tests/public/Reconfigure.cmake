# A build tree configured with tests and benchmarks, then reconfigured without
# them (as the README's install and run commands do in build/release), still
# configures: their build folders stay behind from the first run. The tree
# without them has no target of the test support (under Ninja, whose target
# list is read).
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

if(GENERATOR MATCHES "Ninja")
  find_program(_ninja NAMES ninja ninja-build REQUIRED)
  execute_process(COMMAND ${_ninja} -C "${_dir}" -t targets all
                  RESULT_VARIABLE _result OUTPUT_VARIABLE _targets ERROR_VARIABLE _err)
  if(NOT _result EQUAL 0)
    fail("listing the targets failed:\n${_err}")
  endif()
  foreach(_support IN ITEMS zeb_test_scene zeb_failing_allocations zeb_make_sample make_cad_target
                            make_cad_frames zeb_wall_clock_step_back)
    string(FIND "${_targets}" "${_support}" _at)
    if(NOT _at EQUAL -1)
      fail("a tree without tests or benchmarks builds the test support's ${_support}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${_dir}")
