#!/usr/bin/env bash
# Builds the JSON parser and QR-code target loader fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a number of seconds.
#   scripts/fuzz.sh [seconds]     (default 600)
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

# The QR-code target loader. rapidjson (a system header inside cereal) offsets
# a null pointer when its stack first grows; that check is left out here.
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize=pointer-overflow -fno-sanitize-recover=all \
  -mavx2 -mpopcnt -I. -Imodule -isystem /usr/include/eigen3 -isystem /usr/include/stb \
  -DSPDLOG_FMT_EXTERNAL -DSPDLOG_COMPILED_LIB -DZEB_SOURCE_DIR="\"$PWD\"" \
  fuzz/QRCodeTargetLoader_fuzz.cpp targets/QRCodeTargetFiles.cpp targets/TargetFileNames.cpp \
  targets/TargetFileSupport.cpp config/FileSystem.cpp config/StagedFiles.cpp config/Logger.cpp \
  module/ZEBVision/Image/Image.cpp module/ZEBVision/Image/ImageFile.cpp \
  module/ZEBVision/Image/ColorConversion.cpp \
  -lfmt -lspdlog -lstb -o "$out/QRCodeTargetLoader_fuzz"
mkdir -p "$out/qrcorpus"
{ printf '\0'; cat tests/data/qrcode/MORVA_qr01/MORVA_QRCODE_TARGET_CONFIG.json; } >"$out/qrcorpus/seed1"
{ printf '\1'; cat tests/data/qrcode/MORVA_qr02/MORVA_QRCODE_TARGET_IMG.png; } >"$out/qrcorpus/seed2"
"$out/QRCodeTargetLoader_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/qr_" "$out/qrcorpus"
