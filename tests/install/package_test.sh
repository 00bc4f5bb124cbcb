#!/usr/bin/env bash
# Packages the build tree the tests run on (nothing is compiled again here) and checks what
# is in the package, what it depends on, what lintian says of it, and that every place that
# states the version states the project's. Usage: package_test.sh BUILD SOURCE VERSION
set -euo pipefail
build=$1
source=$2
version=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
chmod 755 "$out"  # lintian runs as another user
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Dated by the last commit, as a release's package is.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git -C "$source" log -1 --format=%ct 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$epoch
fi

cpack --config "$build/CPackConfig.cmake" -B "$out/first" >/dev/null
deb=$(ls "$out"/first/*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
id=org.tavolin.Tavolin
for f in ./usr/bin/tavolin ./usr/libexec/tavolin/tavolin ./usr/share/applications/$id.desktop \
         ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/64x64/apps/$id.png \
         ./usr/share/metainfo/$id.metainfo.xml ./usr/share/man/man1/tavolin.1.gz \
         ./usr/share/doc/tavolin/changelog.gz ./usr/share/doc/tavolin/copyright \
         ./usr/lib/systemd/system/tavolin@.service ./usr/lib/systemd/user/tavolin@.service ./etc/default/tavolin; do
    grep -qx "$f" <<<"$contents" || fail "$f is not in the package"
done
# Nothing of the tests' own ends up in it.
if grep -qE 'fake_uart|pty_holder|_tests' <<<"$contents"; then fail "test files packaged"; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for d in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 fonts-dejavu-extra libcurl4; do
    grep -qxF "$d" <<<"$names" || fail "no dependency on $d"
done
[ "$(dpkg-deb -f "$deb" Package)" = tavolin ] || fail "package name"
# The description names all three faces: the window, --send and the service.
description=$(dpkg-deb -f "$deb" Description)
for face in "window" "without a window" "tavolin --serve" "HTTP API" "MQTT"; do
    grep -qF "$face" <<<"$description" || fail "the package's description does not say \"$face\": $description"
done
# The administrator's options survive an upgrade: dpkg keeps a conffile they changed.
conffiles=$(dpkg-deb -I "$deb" conffiles 2>&1) || true
[ "$conffiles" = /etc/default/tavolin ] || fail "the package's conffiles are not /etc/default/tavolin: $conffiles"

# lintian warns when run as root: as nobody, then. Errors and warnings fail; the rest is
# printed for whoever reads the log.
lint=(lintian --display-info --pedantic "$deb")
[ "$(id -u)" -ne 0 ] || lint=(runuser -u nobody -- "${lint[@]}")
tags=$("${lint[@]}" 2>&1) || true
[ -z "$tags" ] || printf 'lintian:\n%s\n' "$tags"
if grep -qE '^[EW]: ' <<<"$tags"; then fail "lintian reports errors or warnings"; fi
# Its informational tags for the distribution's hardening and dh_strip's sections fail too.
unhardened=$(grep -E 'hardening-no-bindnow|hardening-no-fortify-functions|binary-has-unneeded-section .*\.comment' \
    <<<"$tags") || true
[ -z "$unhardened" ] || fail "lintian: the binary is not hardened or stripped as Debian's are: $unhardened"

x=$out/tree
dpkg-deb -x "$deb" "$x"

# Bound at load time (-z now, so RELRO covers the GOT too), fortified and stack-protected.
bin=$x/usr/bin/tavolin
readelf -dW "$bin" >"$out/dynamic"
readelf -lW "$bin" >"$out/segments"
readelf --dyn-syms -W "$bin" >"$out/symbols"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' "$out/dynamic" || fail "the binary is not linked with -z now"
grep -q GNU_RELRO "$out/segments" || fail "the binary has no RELRO segment"
grep -qE ' __[a-z_]+_chk(@|$)' "$out/symbols" || fail "the binary calls no fortified function"
grep -q ' __stack_chk_fail' "$out/symbols" || fail "the binary is not stack-protected"

# One version: the package, the metainfo's newest release, the manual page, the
# changelog and the program itself.
stated=$(printf '%s\n' \
    "package $(dpkg-deb -f "$deb" Version)" \
    "metainfo $(grep -o '<release version="[^"]*"' "$x/usr/share/metainfo/$id.metainfo.xml" | head -n 1 | cut -d'"' -f2)" \
    "manual $(zcat "$x/usr/share/man/man1/tavolin.1.gz" | sed -n 's/^\.TH .* "Tavolin \([^"]*\)".*/\1/p')" \
    "changelog $(zcat "$x/usr/share/doc/tavolin/changelog.gz" | sed -n '1s/^tavolin (\([^)]*\)).*/\1/p')")
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    # The program only runs where /dev/ttyS0 is not the machine's own; --version opens nothing.
    stated+=$'\n'"program $("$source/tests/fixtures/private_dev" -- "$x/usr/bin/tavolin" --version | sed 's/^tavolin //')"
fi
echo "$stated"
if awk -v v="$version" '$2 != v { bad = 1 } END { exit !bad }' <<<"$stated"; then
    fail "not every place states version $version"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "package contents, dependencies, lintian and version passed"
