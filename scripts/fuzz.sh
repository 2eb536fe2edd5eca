#!/usr/bin/env bash
# Builds the fuzz targets (JSON parser, calibration file reader, descriptor tree
# database reader) with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a number of seconds.
#   scripts/fuzz.sh [seconds]     (default 600, per target)
# Output goes to build/fuzz; the corpus is kept in build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
out=build/fuzz

# libFuzzer ships with the clang runtime package.
if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  $sudo apt-get install -y clang libclang-rt-14-dev
fi

mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. fuzz/JsonParser_fuzz.cpp config/Json.cpp -o "$out/JsonParser_fuzz"

# A few seeds so the fuzzer starts from realistic documents.
printf '%s' '{"Config.Enabled":false,"SLAM":{"Track.Enabled":true},"l":[{"y":1}]}' >"$out/corpus/seed1"
printf '%s' '[1.5,-0,1e300,"a\u00e9\ud83d\ude00\n",null,true,{}]' >"$out/corpus/seed2"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$out/JsonParser_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus"

# The calibration reader, over the file layer, the parser and the console log.
mkdir -p "$out/calibration_corpus"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. -Imodule $(pkg-config --cflags spdlog fmt eigen3) \
  fuzz/CalibrationFile_fuzz.cpp capture/CalibrationFile.cpp config/Json.cpp \
  config/ParameterTable.cpp config/FileSystem.cpp config/Logger.cpp \
  $(pkg-config --libs spdlog fmt) -o "$out/CalibrationFile_fuzz"
printf '%s' '{"Resolution":[640,480],"FocalLength":[600,600],"PrincipalPoint":[320,240],"Distortion":[0.1,-0.2,0,0,0.05]}' \
  >"$out/calibration_corpus/seed1"
printf '%s' '{"Intrinsic":{"Resolution":[1280.5,720],"FocalLength":[900,900],"PrincipalPoint":[640,360],"Distortion":[0,0,0,0,0]}}' \
  >"$out/calibration_corpus/seed2"
"$out/CalibrationFile_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/calibration-" "$out/calibration_corpus"

# Descriptor tree database reader, seeded with a small valid database.
mkdir -p "$out/tree_corpus"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -mavx2 -mpopcnt \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I. -Imodule fuzz/BinaryTreeRead_fuzz.cpp \
  module/ZEBVision/Feature/BinarySearchTree/types/binary_tree.cpp -o "$out/BinaryTreeRead_fuzz"
# flag 0; header: reserved 0, 1 matchable, 1 identifier, 1 integrated, 1 leaf; identifier 0;
# leaf: depth 0, 1 matchable, list 1, bits {-1}; matchable: 32 bytes, 1 object {0 -> 5}.
{
  printf '\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00'
  for _ in 1 2 3 4; do printf '\x01\x00\x00\x00\x00\x00\x00\x00'; done
  printf '\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x01\x00\x00\x00\x00\x00\x00\x00'
  printf '\x01\x00\x00\x00\x00\x00\x00\x00'
  printf '\xff\xff\xff\xff'
  printf 'abcdefghijklmnopqrstuvwxyz012345'
  printf '\x01\x00\x00\x00\x00\x00\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x05\x00\x00\x00\x00\x00\x00\x00'
} >"$out/tree_corpus/seed1"
"$out/BinaryTreeRead_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/tree_" "$out/tree_corpus"
