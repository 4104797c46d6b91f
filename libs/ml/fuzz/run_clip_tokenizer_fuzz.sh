#!/usr/bin/env bash
# Builds the CLIP tokenizer files' libFuzzer target with clang and runs it for
# a bounded time, starting from a small vocabulary, merges file and prompt.
#   run_clip_tokenizer_fuzz.sh <work dir> <seconds>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1 seconds=$2
command -v clang++-16 >/dev/null || { echo "clang++-16 is missing; run scripts/setup" >&2; exit 1; }
mkdir -p "$dir"
src="$here/../src/tokenizer"
# The standard library's std::expected asks for the concepts level clang 16
# implements but does not announce.
clang++-16 -std=c++2b -O1 -g -D__cpp_concepts=202002L -Wno-macro-redefined \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here/../include" -I"$here/../../platform/include" -I"$here/../../json/include" \
  -I"$here/../../curation/include" -I"$src" $(pkg-config --cflags glib-2.0 oniguruma) \
  "$here/fuzz_clip_tokenizer.cpp" "$src/clip_tokenizer_parts.cpp" "$src/bpe_model.cpp" "$src/normalizers.cpp" \
  "$src/pattern.cpp" "$src/post_processor.cpp" "$src/pre_tokenizers.cpp" "$src/tokenizer.cpp" \
  "$src/unicode_text.cpp" "$src/wordpiece_model.cpp" "$here/../../platform/src/utf8.cpp" \
  $(pkg-config --libs glib-2.0 oniguruma) -o "$dir/fuzz_clip_tokenizer"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
printf '{"a": 1, "c": 2, "t</w>": 3, "ca": 4, "cat</w>": 5, "<|startoftext|>": 6, "<|endoftext|>": 7}\0#version: 0.2\nc a\nca t</w>\n\0A cat, 2 cats!' \
  > "$corpus/seed"
"$dir/fuzz_clip_tokenizer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -25
