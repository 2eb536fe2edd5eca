# Every third-party dependency comes from Debian packages.
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(cereal REQUIRED)
find_package(assimp REQUIRED)
find_package(OpenMP REQUIRED)
find_package(libjpeg-turbo REQUIRED)
find_package(Ceres 2.1 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

if(ZEB_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZEB_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  find_package(OpenCV 4 QUIET COMPONENTS core imgproc calib3d features2d video objdetect)
endif()

# 16-byte atomics live in libatomic.
set(ZEB_ATOMIC_LIB atomic)
