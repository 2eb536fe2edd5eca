#!/usr/bin/env bash
# Builds every fuzz target in fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a number of seconds.
#   scripts/fuzz.sh [seconds] [target]   (default 600 seconds each; all targets)
# Output goes to build/fuzz; each target keeps its corpus in
# build/fuzz/corpus/<target> and its findings under build/fuzz/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
only=${2:-}
out=build/fuzz

# libFuzzer ships with the clang runtime package.
bash scripts/install-missing.sh clang libclang-rt-14-dev

CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEB_SANITIZE="address;undefined" -DZEB_BUILD_FUZZERS=ON -DZEB_BUILD_TESTS=OFF \
  -DZEB_BUILD_VIEWER=OFF >/dev/null
cmake --build "$out" --target fuzzers -j 3

# Seeds so that each fuzzer starts from realistic input; the target-file
# fuzzers write their own (valid files) on a first, empty run.
c="$out/corpus"
mkdir -p "$c/JsonParser_fuzz" "$c/CalibrationFile_fuzz" "$c/BinaryTreeRead_fuzz" "$c/EdgeModelRead_fuzz" \
  "$c/TemplateDatabase_fuzz" "$c/PnmImageRead_fuzz"
# Edge model: flag 1; one face pair (four 3 x 1 blocks of zeros, no samples); 1 sharp, 0 considered
# edges; spacing 0.004, angles 44 and 1, 1000 sharp samples.
{
  printf '\x01\x01\x00\x00\x00\x00\x00\x00\x00'
  for _ in 1 2 3 4; do printf '\x03\x00\x00\x00\x01\x00\x00\x00'; printf '\x00%.0s' $(seq 12); done
  printf '\x00%.0s' $(seq 8)
  printf '\x01\x00\x00\x00\x00\x00\x00\x00\x6f\x12\x83\x3b\x00\x00\x30\x42\x00\x00\x80\x3f\xe8\x03\x00\x00'
} >"$c/EdgeModelRead_fuzz/seed1"
# Edge models that read but could never be followed, and ones that can: a face pair on the edge
# from (-0.05, -0.05, 0) to (0.05, -0.05, 0) without samples, with a sample at 1e30, at
# (0, -0.05, 0) x 1e6 or on the edge, with its end at x = 1e30, with a sharp-edge count of -1,
# with both ends at (-0.05, -0.05, 0) and its sample there, with its ends and sample 1000 times as
# far from the origin (a mesh in metres beside edges in millimetres), with a considered-edge count
# past the pairs (accepted), or with a sample spacing of 0.
z='\x00\x00\x00\x00' one='\x00\x00\x80\x3f' p5='\xcd\xcc\x4c\x3d' m5='\xcd\xcc\x4c\xbd'
e30='\xca\xf2\x49\x71' m5e4='\x00\x50\x43\xc7' p50='\x00\x00\x48\x42' m50='\x00\x00\x48\xc2'
block() { printf '\x03\x00\x00\x00\x01\x00\x00\x00'"$1$2$3"; }
edgeSeed() { # end B's x; sample count byte, its x, y, z; sharp-edge count ($a: end A's x and y)
  a=${a:-$m5} considered=${considered:-'\x01\x00\x00\x00'} spacing=${spacing:-'\x6f\x12\x83\x3b'}
  printf '\x01\x01\x00\x00\x00\x00\x00\x00\x00'
  block "$z" "$z" "$one"; block "$z" "$one" "$z"; block "$a" "$a" "$z"; block "$1" "$a" "$z"
  printf "$2"'\x00\x00\x00\x00\x00\x00\x00'
  [ "$2" = '\x00' ] || block "$3" "$4" "$5"
  printf "$6$considered$spacing"'\x00\x00\x30\x42\x00\x00\x80\x3f\xe8\x03\x00\x00'
}
edgeSeed "$p5" '\x00' '' '' '' '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed2"
edgeSeed "$p5" '\x01' "$e30" "$e30" "$e30" '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed3"
edgeSeed "$p5" '\x01' "$z" "$m5e4" "$z" '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed4"
edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed5"
edgeSeed "$e30" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed6"
edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\xff\xff\xff\xff' >"$c/EdgeModelRead_fuzz/seed7"
edgeSeed "$m5" '\x01' "$m5" "$m5" "$z" '\x01\x00\x00\x00' >"$c/EdgeModelRead_fuzz/seed8"
(a=$m50 && edgeSeed "$p50" '\x01' "$z" "$m50" "$z" '\x01\x00\x00\x00') >"$c/EdgeModelRead_fuzz/seed9"
(considered='\x00\x00\x00\x40' && edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00') \
  >"$c/EdgeModelRead_fuzz/seed10"
(spacing=$z && edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00') >"$c/EdgeModelRead_fuzz/seed11"
# Files that end elsewhere than their counts say: the sampled pair stored twice under a pair count
# of 1 (refused), 7 bytes after the settings (a note), and cut before the last setting's last
# byte (refused); and a sharp-edge count of 0 with the pair considered (a smooth mesh: accepted).
edgePair() {
  block "$z" "$z" "$one"; block "$z" "$one" "$z"; block "$m5" "$m5" "$z"; block "$p5" "$m5" "$z"
  printf '\x01\x00\x00\x00\x00\x00\x00\x00'; block "$z" "$m5" "$z"
}
{
  printf '\x01\x01\x00\x00\x00\x00\x00\x00\x00'; edgePair; edgePair
  printf '\x01\x00\x00\x00\x01\x00\x00\x00\x6f\x12\x83\x3b\x00\x00\x30\x42\x00\x00\x80\x3f\xe8\x03\x00\x00'
} >"$c/EdgeModelRead_fuzz/seed12"
(edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00' && printf 'extra!!') >"$c/EdgeModelRead_fuzz/seed13"
edgeSeed "$p5" '\x01' "$z" "$m5" "$z" '\x01\x00\x00\x00' | head -c -1 >"$c/EdgeModelRead_fuzz/seed14"
edgeSeed "$p5" '\x01' "$z" "$m5" "$z" "$z" >"$c/EdgeModelRead_fuzz/seed15"
# Template database: flag 1; class "ab"; 2 levels; camera 640 x 480, f 500, c (320, 240); one
# template of two levels (boxes 4 x 2 at (300, 250) and 2 x 1 at (150, 125), identity rotation,
# 0.45 m in front of the camera, where the fuzzer's 100 mm cube shows), one feature each ((1, 1)
# and (0, 0), label 3). Then copies with one value that no match could use (the loader refuses
# them): boxes and offsets of 2e9, label 8, no features, one level, rotations NaN or zero,
# translations NaN or behind the camera, principal points NaN or 1e30, focal lengths 1e30 or
# 1e-30, both levels 1e30 or 1e-30 m away, the second level alone 1e30 m away, the camera
# inside the cube; and files that end elsewhere than their counts say: the template under a count
# of 0 or with its second level under a level count of 1 (refused: the bytes after start a
# record), 5 bytes after the template (a note), and cut by a byte (refused).
b2='\x02\x00\x00\x00\x01\x00\x00\x00' b3='\x03\x00\x00\x00\x01\x00\x00\x00'
b4='\x04\x00\x00\x00\x01\x00\x00\x00' z4='\x00\x00\x00\x00' nan='\x00\x00\xc0\x7f'
one='\x01\x00\x00\x00\x00\x00\x00\x00' two='\x02\x00\x00\x00\x00\x00\x00\x00'
e9='\x00\x94\x35\x77' e30='\xca\xf2\x49\x71' em30='\x60\x42\xa2\x0d'
size='\x80\x02\x00\x00\xe0\x01\x00\x00' focal='\x00\x00\xfa\x43\x00\x00\xfa\x43'
centre='\x00\x00\xa0\x43\x00\x00\x70\x43' levels=$two
box='\x04\x00\x00\x00\x02\x00\x00\x00' offset='\x2c\x01\x00\x00\xfa\x00\x00\x00'
rotation="$z4$z4$z4\x00\x00\x80\x3f" translation="$z4$z4\x66\x66\xe6\x3e"
features="$one\x01\x00\x00\x00\x01\x00\x00\x00\x03"
database() {
  printf "\x01\x02\x00\x00\x00\x00\x00\x00\x00ab$two$b2$size$b2$focal$b2$centre${count:-$one}$levels"
  printf "$b2$box$b2$offset$z4$b4$rotation$b3$translation$features"
  [ "$levels" = "$one" ] ||
    printf "$b2\x02\x00\x00\x00\x01\x00\x00\x00$b2\x96\x00\x00\x00\x7d\x00\x00\x00\x01\x00\x00\x00$b4$rotation$b3${level1:-$translation}$one$z4$z4\x03"
}
t="$c/TemplateDatabase_fuzz"
database >"$t/seed1"
(box="$e9$e9" && database) >"$t/box-2e9"
(offset="\x00\x6c\xca\x88$e9" && database) >"$t/offset-2e9"
(features="$one\x01\x00\x00\x00\x01\x00\x00\x00\x08" && database) >"$t/label-8"
(features="$z4$z4" && database) >"$t/no-features"
(levels=$one && database) >"$t/one-level"
(rotation="$nan$z4$z4\x00\x00\x80\x3f" && database) >"$t/rotation-nan"
(rotation="$z4$z4$z4$z4" && database) >"$t/rotation-zero"
(translation="$nan$z4\x66\x66\xe6\x3e" && database) >"$t/translation-nan"
(translation="$z4$z4\x66\x66\xe6\xbe" && database) >"$t/translation-behind"
(centre="$nan\x00\x00\x70\x43" && database) >"$t/principal-nan"
(centre="\x00\x00\xa0\x43$e30" && database) >"$t/principal-1e30"
(focal="$e30$e30" && database) >"$t/focal-1e30"
(focal="$em30$em30" && database) >"$t/focal-1e-30"
(translation="$z4$z4$e30" && database) >"$t/depth-1e30"
(translation="$z4$z4$em30" && database) >"$t/depth-1e-30"
(level1="$z4$z4$e30" && database) >"$t/level-1-depth-1e30"
# Camera at (0, 0, 0.05), the cube's centre: rotation 180 degrees about x, translation (0, 0, 0.05).
(rotation="\x00\x00\x80\x3f$z4$z4$z4" translation="$z4$z4\xcd\xcc\x4c\x3d" && database) \
  >"$t/camera-inside"
(count="$z4$z4" && database) >"$t/count-short"
{
  printf "\x01\x02\x00\x00\x00\x00\x00\x00\x00ab$two$b2$size$b2$focal$b2$centre$one$one"
  printf "$b2$box$b2$offset$z4$b4$rotation$b3$translation$features"
  printf "$b2\x02\x00\x00\x00\x01\x00\x00\x00$b2\x96\x00\x00\x00\x7d\x00\x00\x00\x01\x00\x00\x00$b4$rotation$b3$translation$one$z4$z4\x03"
} >"$t/level-count-short"
(database && printf 'extra') >"$t/extra-bytes"
database | head -c -1 >"$t/cut"
# PNM frames: 8-bit grey, 16-bit grey with a comment, 16-bit colour.
printf 'P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06' >"$c/PnmImageRead_fuzz/seed1"
printf 'P5\n# 16 bits\n2 2\n65535\n\x0a\x07\xff\xff\x00\x00\x80\x00' >"$c/PnmImageRead_fuzz/seed2"
printf 'P6\n2 1\n1023\n\x03\xff\x02\x00\x00\x01\x00\x00\x01\x00\x03\xff' >"$c/PnmImageRead_fuzz/seed3"
printf '%s' '{"Config.Enabled":false,"SLAM":{"Track.Enabled":true},"l":[{"y":1}]}' >"$c/JsonParser_fuzz/seed1"
printf '%s' '[1.5,-0,1e300,"a\u00e9\ud83d\ude00\n",null,true,{}]' >"$c/JsonParser_fuzz/seed2"
printf '%s' '{"Resolution":[640,480],"FocalLength":[600,600],"PrincipalPoint":[320,240],"Distortion":[0.1,-0.2,0,0,0.05]}' \
  >"$c/CalibrationFile_fuzz/seed1"
printf '%s' '{"Intrinsic":{"Resolution":[1280.5,720],"FocalLength":[900,900],"PrincipalPoint":[640,360],"Distortion":[0,0,0,0,0]}}' \
  >"$c/CalibrationFile_fuzz/seed2"
printf '%s' '{"Resolution":[640,480],"FocalLength":[600],"PrincipalPoint":[320,240],"Distortion":[0,0,0,0,0]}' \
  >"$c/CalibrationFile_fuzz/seed3"
printf '%s' '{"Resolution":[640,480],"FocalLength":[600,600],"PrincipalPoint":[320,240],"Distortion":[1e30,0,0,0,0]}' \
  >"$c/CalibrationFile_fuzz/seed4"
printf '%s' '{"Resolution":[640,480],"FocalLength":[600,600],"PrincipalPoint":[320,240],"Distortion":[-50,1e6,0,0,0]}' \
  >"$c/CalibrationFile_fuzz/seed5"
# Lenses that real calibrations give, whose polynomials turn over in the corners (accepted), and
# one whose k3 folds the picture near its centre (refused, as 1e30 and (-50, 1e6) are).
lens() { # focal length, distortion
  printf '{"Resolution":[640,480],"FocalLength":[%s,%s],"PrincipalPoint":[320,240],"Distortion":[%s]}' \
    "$1" "$1" "$2"
}
lens 320 '-0.25,0,0,0,0' >"$c/CalibrationFile_fuzz/seed6"
lens 320 '-0.35,0.12,0,0,-0.02' >"$c/CalibrationFile_fuzz/seed7"
lens 400 '-0.35,0.15,0,0,-0.03' >"$c/CalibrationFile_fuzz/seed8"
lens 280 '-0.33,0.11,0.0005,-0.0003,-0.017' >"$c/CalibrationFile_fuzz/seed9"
lens 600 '0,0,0,0,-50' >"$c/CalibrationFile_fuzz/seed10"
# Principal points near a border or in a corner, where the part judged is half or a quarter of its
# disc: two lenses of no camera (refused) and a published depth camera's colour lens (accepted).
lensAt() { # focal lengths, principal point, distortion
  printf '{"Resolution":[640,480],"FocalLength":[%s],"PrincipalPoint":[%s],"Distortion":[%s]}' \
    "$1" "$2" "$3"
}
lensAt '600,600' '0.5,239.5' '-50,1e6,0,0,0' >"$c/CalibrationFile_fuzz/seed11"
lensAt '600,600' '1,1' '0,0,0,0,-50' >"$c/CalibrationFile_fuzz/seed12"
lensAt '517.3,516.5' '318.6,255.3' '0.2624,-0.9531,-0.0054,0.0026,1.1633' \
  >"$c/CalibrationFile_fuzz/seed13"
# Tree database: flag 0; header: reserved 0, 1 matchable, 1 identifier, 1 integrated, 1 leaf;
# identifier 0; leaf: depth 0, 1 matchable, list 1, bits {-1}; matchable: 32 bytes, 1 object {0 -> 5}.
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
} >"$c/BinaryTreeRead_fuzz/seed1"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for binary in "$out"/fuzz/*_fuzz; do
  name=$(basename "$binary")
  [ -n "$only" ] && [ "$name" != "$only" ] && continue
  corpus="$c/$name"
  mkdir -p "$corpus"
  # libFuzzer ends a timed run without the targets' exit handlers, so their
  # scratch files go into a folder of the run's own, removed here.
  scratch=$(mktemp -d)
  TMPDIR="$scratch" ZEB_FUZZ_WRITE_SEEDS="$corpus" "$binary" -runs=0 "$corpus" >/dev/null 2>&1 || true
  echo "== $name: $seconds s"
  status=0
  TMPDIR="$scratch" "$binary" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$corpus" || status=$?
  rm -rf "$scratch"
  [ "$status" -eq 0 ] || exit "$status"
done
