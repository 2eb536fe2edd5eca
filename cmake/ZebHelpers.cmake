# One function per kind of target, so that a module's CMakeLists.txt is a few calls.
#
#   zeb_library(NAME n SRCS a.cpp ... [DEPS t ...] [PRIVATE_DEPS t ...])
#   zeb_test(NAME n SRCS a_test.cpp ... [DEPS t ...] [LABELS l ...] [TIMEOUT s] [COST c]
#            [RESOURCE_LOCK r])
#
# TIMEOUT (seconds) is for the long sequences; the test command gives every
# other test 120 s. COST puts long tests first when ctest runs in parallel, so
# that they do not run alone at the end. RESOURCE_LOCK makes tests that share
# something (windows on the test display) take turns.
#   zeb_benchmark(NAME n SRCS a.cpp ... [DEPS t ...])
#
# Libraries are static and position independent; libZEBAPI.so links them whole.
# Includes are rooted at the project root ("config/...") and at module/ ("ZEBVision/...").

set(ZEB_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/module)
set_property(GLOBAL PROPERTY ZEB_INTERNAL_LIBRARIES "")

function(zeb_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PUBLIC ${ZEB_INCLUDE_ROOTS})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZEB_INTERNAL_LIBRARIES ${ARG_NAME})
endfunction()

function(zeb_test)
  if(NOT ZEB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;COST;RESOURCE_LOCK;FIXTURE" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${ZEB_INCLUDE_ROOTS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} zeb_test_scene GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    ZEB_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # gtest_discover_tests keeps only the first element of a LABELS list, so a
  # test carries at most one label ("threads" marks the ThreadSanitizer set).
  if("threads" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ZEB_THREAD_TESTS ${ARG_NAME})
  endif()
  set(_props)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 _label)
    list(APPEND _props LABELS ${_label})
  endif()
  zeb_test_timing_properties(_props "${ARG_TIMEOUT}" "${ARG_COST}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND _props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_FIXTURE)
    list(APPEND _props FIXTURES_REQUIRED ${ARG_FIXTURE})
  endif()
  if(_props)
    set(_props PROPERTIES ${_props})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 120 ${_props})
endfunction()

# A test with a COST is a long run of the tracking pipeline fed at camera
# rate. It claims three of every eight cores' ctest slots (at least one), so
# that a parallel run does not stack eight of them on eight cores; the machine
# stays busy with the other tests beside them.
# nproc counts the cores this process may use (a pinned CI job's too).
execute_process(COMMAND nproc OUTPUT_VARIABLE _zeb_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _zeb_nproc_failed)
if(_zeb_nproc_failed OR NOT _zeb_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT _zeb_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR ZEB_CAMERA_RATE_SLOTS "${_zeb_cores} * 3 / 8")
if(ZEB_CAMERA_RATE_SLOTS LESS 1)
  set(ZEB_CAMERA_RATE_SLOTS 1)
endif()

# Appends TIMEOUT and COST properties to the list named `out` when given.
function(zeb_test_timing_properties out timeout cost)
  set(_props ${${out}})
  if(timeout)
    list(APPEND _props TIMEOUT ${timeout})
  endif()
  if(cost)
    list(APPEND _props COST ${cost} PROCESSORS ${ZEB_CAMERA_RATE_SLOTS})
  endif()
  set(${out} ${_props} PARENT_SCOPE)
endfunction()

function(zeb_benchmark)
  if(NOT ZEB_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${ZEB_INCLUDE_ROOTS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} zeb_test_scene benchmark::benchmark
                                             benchmark::benchmark_main)
  if(OpenCV_FOUND)
    target_compile_definitions(${ARG_NAME} PRIVATE ZEB_WITH_OPENCV=1)
    target_link_libraries(${ARG_NAME} PRIVATE ${OpenCV_LIBS})
  endif()
endfunction()

# A CTest fixture that makes the CAD test target "box" (tests/data/meshes/box.obj,
# a 100 mm cube, and a 640 x 480 camera) with make_cad_target in
# <current binary dir>/generated_targets, and gives `test_target` that folder as
# ZEB_GENERATED_TARGETS_DIR. Its tests name the fixture (zeb_test FIXTURE or
# FIXTURES_REQUIRED). Training renders off-screen: the fixture needs a display.
function(zeb_cad_box_fixture fixture test_target)
  if(NOT TARGET ${test_target})
    return()
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated_targets)
  add_test(NAME ${fixture}
    COMMAND make_cad_target ${PROJECT_SOURCE_DIR}/tests/data/meshes/box.obj
            ${PROJECT_SOURCE_DIR}/tests/data/meshes/calibration.json ${_out} box
            --overwrite --det.num_templates 10 --det.seed 1)
  set_tests_properties(${fixture} PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 120)
  add_dependencies(${test_target} make_cad_target)
  target_compile_definitions(${test_target} PRIVATE ZEB_GENERATED_TARGETS_DIR="${_out}")
endfunction()
