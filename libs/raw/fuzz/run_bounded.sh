#!/usr/bin/env bash
# Builds the RAW fuzz targets with clang and runs them for a bounded time.
#   run_bounded.sh build <fuzz build dir>
#   run_bounded.sh run <fuzz build dir> <target> <seconds> <seed corpus dir>...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1 dir=$2
case "$mode" in
  build)
    command -v clang++-16 >/dev/null || { echo "clang++-16 is missing; run scripts/setup" >&2; exit 1; }
    # The standard library's std::expected asks for the concepts level clang 16
    # implements but does not announce.
    cmake -S "$here/standalone" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      "-DCMAKE_CXX_FLAGS=-Wno-macro-redefined -D__cpp_concepts=202002L" >/dev/null
    cmake --build "$dir" -j "${JOBS:-4}" --target fuzz_raw_tiff fuzz_raw_jfif fuzz_raw_ljpeg fuzz_raw_bmff fuzz_raw_ciff fuzz_raw_decode
    ;;
  run)
    target=$3 seconds=$4
    shift 4
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    for seed in "$@"; do
      [ -d "$seed" ] && find "$seed" -maxdepth 1 -type f -size -2M -exec cp {} "$corpus"/ \;
    done
    "$dir/raw/fuzz/fuzz_raw_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
      -print_final_stats=1 "$corpus" 2>&1 | tail -25
    ;;
  *) echo "usage: run_bounded.sh build|run ..." >&2; exit 2 ;;
esac
