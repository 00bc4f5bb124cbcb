#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the desktop files there.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

id=org.tavolin.Tavolin
for f in bin/tavolin share/applications/$id.desktop share/icons/hicolor/scalable/apps/$id.svg \
         share/icons/hicolor/64x64/apps/$id.png \
         share/metainfo/$id.metainfo.xml share/man/man1/tavolin.1.gz share/doc/tavolin/changelog.gz \
         share/doc/tavolin/copyright share/doc/tavolin/examples/example.toml; do
    [ -e "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
[ -x "$prefix/bin/tavolin" ] || { echo "FAIL: bin/tavolin is not executable"; exit 1; }
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || { echo "FAIL: the desktop file names another icon"; exit 1; }
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/share/metainfo/$id.metainfo.xml" ||
    { echo "FAIL: the metainfo launches another desktop file"; exit 1; }
# The service unit runs the program this install put in place, with the options file it
# put beside it, never the package's paths.
unit=$prefix/lib/systemd/system/tavolin@.service
[ -e "$prefix/etc/default/tavolin" ] || { echo "FAIL: etc/default/tavolin was not installed"; exit 1; }
for line in "ExecStart=$prefix/bin/tavolin --serve --port /dev/%I \$TAVOLIN_OPTIONS" \
            "EnvironmentFile=-$prefix/etc/default/tavolin"; do
    grep -qxF -- "$line" "$unit" || { echo "FAIL: the installed unit lacks $line"; exit 1; }
done
grep -qxF -- "ExecStart=$prefix/bin/tavolin --serve --port /dev/%I" "$prefix/lib/systemd/user/tavolin@.service" ||
    { echo "FAIL: the installed user unit does not run this install's program"; exit 1; }
desktop-file-validate "$prefix/share/applications/$id.desktop"
appstreamcli validate --pedantic --no-net "$prefix/share/metainfo/$id.metainfo.xml"
grep -q "serves the register to other programs" "$prefix/share/metainfo/$id.metainfo.xml" ||
    { echo "FAIL: the metainfo does not describe the service"; exit 1; }
echo "install tree and validators passed"
