# Every third-party dependency comes from Debian packages.
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(cereal REQUIRED)
find_package(assimp REQUIRED)
find_package(OpenMP REQUIRED)
find_package(libjpeg-turbo REQUIRED)
find_package(PNG REQUIRED)
find_package(Ceres 2.1 REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
# Debian's Ceres::ceres is the static archive, compiled without AVX. Its objects
# carry their own copies of Eigen's inline code (aligned_malloc among them) built
# for 16-byte alignment, under the same names as ours; linked statically, the
# linker may keep theirs, and our 32-byte-aligned Eigen objects then get 16-byte
# addresses (a crash at the first aligned AVX store). The shared libceres keeps
# its Eigen code hidden inside it, so we link that one.
find_library(ZEB_CERES_SHARED NAMES libceres.so NO_CACHE)
if(NOT ZEB_CERES_SHARED)
  message(FATAL_ERROR "The shared Ceres library (libceres.so) was not found; "
                      "the static archive cannot be linked with our Eigen settings.")
endif()
add_library(zeb_ceres SHARED IMPORTED)
set_target_properties(zeb_ceres PROPERTIES
  IMPORTED_LOCATION ${ZEB_CERES_SHARED}
  INTERFACE_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:Ceres::ceres,INTERFACE_INCLUDE_DIRECTORIES>"
  INTERFACE_COMPILE_FEATURES cxx_std_14
  INTERFACE_LINK_LIBRARIES "glog::glog;Eigen3::Eigen;Threads::Threads")
find_package(PkgConfig REQUIRED)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# The hidden OpenGL context of the renderers: GLFW windows, libepoxy entry points.
find_package(glfw3 3.3 REQUIRED)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)

if(ZEB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# Model files of Debian's assimp-testmodels, read by the mesh tests and benchmarks.
set(ZEB_ASSIMP_MODELS_DIR /usr/share/assimp/models CACHE PATH "Folder of the assimp test models")
if(ZEB_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # rgbd (contrib) holds the gradient-orientation template detector, rapid
  # (contrib) the edge tracker the CAD edge tracker is compared with.
  find_package(OpenCV 4 QUIET COMPONENTS core imgproc calib3d features2d video objdetect
    OPTIONAL_COMPONENTS rgbd rapid)
  # ViSP's model-based edge tracker, the CAD edge tracker's other comparison.
  # Debian's libvisp-mbt-dev ships no CMake package (only the libvisp-dev
  # bundle does), so its headers and libraries are looked for directly; its
  # headers include OpenCV's.
  find_path(ZEB_VISP_INCLUDE_DIR visp3/mbt/vpMbEdgeTracker.h
    PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE})
  find_library(ZEB_VISP_MBT_LIBRARY visp_mbt)
  find_library(ZEB_VISP_ME_LIBRARY visp_me)
  find_library(ZEB_VISP_CORE_LIBRARY visp_core)
  if(OpenCV_FOUND AND ZEB_VISP_INCLUDE_DIR AND ZEB_VISP_MBT_LIBRARY AND ZEB_VISP_ME_LIBRARY
     AND ZEB_VISP_CORE_LIBRARY)
    add_library(zeb_visp_mbt INTERFACE IMPORTED)
    target_include_directories(zeb_visp_mbt INTERFACE ${ZEB_VISP_INCLUDE_DIR} ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(zeb_visp_mbt INTERFACE ${ZEB_VISP_MBT_LIBRARY} ${ZEB_VISP_ME_LIBRARY}
      ${ZEB_VISP_CORE_LIBRARY})
  endif()
endif()

# 16-byte atomics live in libatomic.
set(ZEB_ATOMIC_LIB atomic)
