# Fails when libZEBAPI.so holds Eigen code taken from an object outside our
# build tree. Eigen's inline functions compile differently under other
# alignment settings but keep their names, so a prebuilt archive (built
# without AVX) can lend the link a copy that hands our 32-byte-aligned Eigen
# objects 16-byte addresses.
#   cmake -DMAP=<linker map of libZEBAPI.so> -DBUILD_DIR=<build tree> -P CheckEigenOrigin.cmake
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "linker map ${MAP} not found")
endif()
file(READ "${MAP}" _map)
string(FIND "${_map}" "Linker script and memory map" _start)
if(_start LESS 0)
  message(FATAL_ERROR "${MAP} is not a GNU ld map")
endif()
# Sections listed before this point were discarded; only kept ones matter.
string(SUBSTRING "${_map}" ${_start} -1 _kept)
string(REGEX MATCHALL
  " \\.text\\.[^ \n]*5Eigen[^ \n]*[ \n]+0x[0-9a-f]+ +0x[0-9a-f]+ [^\n]+" _entries "${_kept}")
set(_foreign "")
set(_own 0)
foreach(_entry IN LISTS _entries)
  string(REGEX REPLACE "^.* 0x[0-9a-f]+ +0x[0-9a-f]+ " "" _origin "${_entry}")
  # Our archives are named relative to the build tree; anything absolute that
  # is not under it came from the system.
  if(IS_ABSOLUTE "${_origin}" AND NOT _origin MATCHES "^${BUILD_DIR}/")
    string(REGEX MATCH "\\.text\\.[^ \n]*" _section "${_entry}")
    list(APPEND _foreign "${_section} from ${_origin}")
  else()
    math(EXPR _own "${_own} + 1")
  endif()
endforeach()
if(_foreign)
  list(LENGTH _foreign _count)
  list(SUBLIST _foreign 0 20 _shown)
  list(JOIN _shown "\n  " _text)
  message(FATAL_ERROR "${_count} Eigen functions in the library come from prebuilt objects:\n  ${_text}")
endif()
if(_own EQUAL 0)
  message(FATAL_ERROR "no Eigen code found in ${MAP}: the map format is not understood")
endif()
message(STATUS "all ${_own} Eigen functions come from our own objects")
