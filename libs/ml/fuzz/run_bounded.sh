#!/usr/bin/env bash
# Builds the ONNX model codec's libFuzzer target with clang and runs it for a
# bounded time over stand-in models made by the test generators.
#   run_bounded.sh <work dir> <seconds>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1 seconds=$2
command -v clang++-16 >/dev/null || { echo "clang++-16 is missing; run scripts/setup" >&2; exit 1; }
mkdir -p "$dir"
# The standard library's std::expected asks for the concepts level clang 16
# implements but does not announce.
clang++-16 -std=c++2b -O1 -g -D__cpp_concepts=202002L -Wno-macro-redefined \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/../include" "$here/fuzz_onnx_model.cpp" "$here/../src/onnx/onnx_model.cpp" -o "$dir/fuzz_onnx_model"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
models="$here/../tests/models"
/usr/bin/python3 "$models/lama_fourier_standin.py" "$corpus/lama.onnx" --products 6
/usr/bin/python3 "$models/vae_encoder_standin.py" "$corpus/vae.onnx"
"$dir/fuzz_onnx_model" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -25
