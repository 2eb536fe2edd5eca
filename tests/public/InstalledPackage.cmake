# The installed package as a user meets it (cmake -P):
#  1. the build tree installs into a fresh prefix;
#  2. the installed MORVA-Native starts from there (its run path finds the
#     installed library) and prints its usage text;
#  3. samples/first_program, a project of its own, finds the package with
#     find_package(ZEBAPI 1.3 REQUIRED), builds, plays the bundled sample and,
#     in an optimised build, tracks its target.
# Arguments: BUILD_DIR, SOURCE_DIR, GENERATOR, CXX, SANITIZE (the -fsanitize
# value of the build, or empty), VIEWER (1 when the viewer is built).
# Everything is made in one folder under the temporary directory, removed
# at the end whatever the outcome.

include(${CMAKE_CURRENT_LIST_DIR}/ScratchFolder.cmake)
zeb_scratch_folder(zeb_installed_package)

# The programs built here must not find the library anywhere but through
# their own run path and the package.
set(_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "ASAN_OPTIONS=detect_leaks=0")

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${_dir}/prefix"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  fail("install failed:\n${_out}")
endif()

if(VIEWER)
  execute_process(COMMAND ${_env} "${_dir}/prefix/bin/MORVA-Native"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 255 OR NOT _out MATCHES "Usage:")
    fail("the installed MORVA-Native did not start (exit ${_rc}):\n${_out}${_err}")
  endif()
endif()

set(_flags)
if(SANITIZE)
  # A sanitised library needs its runtime in the program too.
  set(_flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}/samples/first_program" -B "${_dir}/first"
  -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${_dir}/prefix" ${_flags}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  fail("find_package(ZEBAPI 1.3 REQUIRED) failed:\n${_out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${_dir}/first"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  fail("the first program did not build:\n${_out}")
endif()

set(_sample "${SOURCE_DIR}/samples/viewer/sample")
execute_process(COMMAND ${_env} "${_dir}/first/first_program" "${_sample}/targets" astronaut
  "${_sample}/sequence" "${_sample}/calibration.json"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "astronaut tracked in [0-9]+ of 75 frames")
  fail("the first program did not play the sample (exit ${_rc}):\n${_out}${_err}")
endif()
# A sanitised library on a loaded machine may detect too late for the
# 2.5 s sample, which the camera crosses in one sweep; an optimised one
# tracks it.
if(NOT SANITIZE AND NOT _out MATCHES "astronaut tracked at \\(")
  fail("the first program did not track the sample:\n${_out}${_err}")
endif()
file(REMOVE_RECURSE "${_dir}")
