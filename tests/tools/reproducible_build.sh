#!/usr/bin/env bash
# reproducible_build.sh SOURCE_DIR
# The same sources built in two checkouts at two different paths give the
# same bytes. A whole second build of the tree takes many minutes, so this
# builds one piece in each: the compiled batch of the device identity's code
# (KeyPair.cpp among it, which logs its source file's name), with the flags
# the tree's CMake gives every object, and no compiler cache (which would
# hand the compiler relative paths). Each checkout is a copy of the working
# tree's files (git ls-files). Exit status 77 (skipped) without git, cmake
# or ninja, or outside a git checkout.
set -euo pipefail
source_dir=$(realpath "$1")
for tool in git cmake ninja cmp; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: $source_dir is not a git checkout"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Two places, of different lengths.
checkouts=("$work/a/mirelane" "$work/second-place/deeper/mirelane-elsewhere")
object=src/MirelaneApple/CMakeFiles/MirelaneApple.dir/__/__/unity/MirelaneApple/src_MirelaneApple_identity_0.cpp.o
for checkout in "${checkouts[@]}"; do
    mkdir -p "$checkout"
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && xargs -0 cp --parents -t "$checkout" 2>/dev/null || true)
    CCACHE_DISABLE=1 cmake -S "$checkout" -B "$checkout/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DMIRELANE_BUILD_TESTS=OFF -DMIRELANE_BUILD_BENCH=OFF >"$checkout.configure.log" 2>&1 ||
        { cat "$checkout.configure.log"; echo "FAIL: cmake could not configure $checkout"; exit 1; }
    grep -q 'KeyPair.cpp' "$checkout/build/unity/MirelaneApple/src_MirelaneApple_identity_0.cpp" ||
        { echo "FAIL: the identity batch no longer holds KeyPair.cpp: pick the batch that does"; exit 1; }
    CCACHE_DISABLE=1 ninja -C "$checkout/build" "$object" >"$checkout.build.log" 2>&1 ||
        { cat "$checkout.build.log"; echo "FAIL: the build in $checkout failed"; exit 1; }
done
first=${checkouts[0]}/build/$object
second=${checkouts[1]}/build/$object
if ! cmp -s "$first" "$second"; then
    echo "FAIL: the two checkouts' $object differ"
    for checkout in "${checkouts[@]}"; do
        echo "  strings naming $checkout:"
        grep -aoE "$checkout[[:alnum:]_./-]*" "$checkout/build/$object" | sort -u | head -5 | sed 's/^/    /'
    done
    exit 1
fi
echo "the two checkouts' $(basename "$object") are identical ($(stat -c %s "$first") bytes)"
