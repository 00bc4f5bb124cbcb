#!/usr/bin/env bash
# Two builds of one commit give the same package, byte for byte: the build tree the tests
# run on, and the packaged programs built again in a tree of their own at another path.
# Usage: reproducible_test.sh BUILD SOURCE
set -euo pipefail
build=$1
source=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Both dated by the same commit, even when another lands in the tree meanwhile.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$epoch
fi

cpack --config "$build/CPackConfig.cmake" -B "$out/first" >/dev/null
deb=$(ls "$out"/first/*.deb)
started=$(date +%s)
cmake -S "$source" -B "$out/again" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/again" -j"$(nproc)" >/dev/null
cpack --config "$out/again/CPackConfig.cmake" -B "$out/second" >/dev/null
echo "the second build took $(($(date +%s) - started)) s on $(nproc) cores"
if ! cmp "$deb" "$out"/second/*.deb; then
    echo "FAIL: a second build of the same sources gave another package"
    for d in first second; do dpkg-deb -x "$out/$d"/*.deb "$out/$d/tree"; done
    diff -r "$out/first/tree" "$out/second/tree" | head -n 20 || true
    exit 1
fi
echo "a second build gave the same bytes: $(sha256sum <"$deb" | cut -c1-16)"
