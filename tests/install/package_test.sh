#!/usr/bin/env bash
# Builds the Debian package and checks what is in it and what it depends on.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
id=org.tavolin.Tavolin
for f in ./usr/bin/tavolin ./usr/share/applications/$id.desktop \
         ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/64x64/apps/$id.png \
         ./usr/share/metainfo/$id.metainfo.xml; do
    grep -qx "$f" <<<"$contents" || { echo "FAIL: $f is not in the package"; exit 1; }
done
# Nothing of the tests' own ends up in it.
if grep -qE 'fake_uart|pty_holder|_tests' <<<"$contents"; then echo "FAIL: test files packaged"; exit 1; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for d in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-dejavu-extra; do
    grep -qxF "$d" <<<"$names" || { echo "FAIL: no dependency on $d"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tavolin ] || { echo "FAIL: package name"; exit 1; }
echo "package contents and dependencies passed"
