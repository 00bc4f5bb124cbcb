#!/usr/bin/env bash
# Prints the folder of an unpacked Debian kernel (boot/vmlinuz, lib/modules/VERSION with
# modules.dep) cached under CACHE, downloading the image package the distribution's
# linux-image-amd64 points at when it is not there yet. Never installs it.
# Only the USB modules the guest loads are kept: the rest is 400 MB it never reads.
set -euo pipefail
cache=$1
mkdir -p "$cache"

package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
if [ -n "$package" ] && [ -e "$cache/$package/ready" ]; then
    echo "$cache/$package"
    exit 0
fi

fetch() {
    [ -n "$package" ] || return 1
    (cd "$tmp" && apt-get download "$package") >"$tmp/log" 2>&1
}
tmp=$(mktemp -d "$cache/download.XXXXXX")
chmod 755 "$tmp"  # apt downloads as its own user where it can
trap 'rm -rf "$tmp"' EXIT
if ! fetch && [ "$(id -u)" -eq 0 ] && apt-get update -q >>"$tmp/log" 2>&1; then
    # A stale package list names a version the mirror no longer has.
    package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)
    fetch || true
fi
deb=$(ls "$tmp"/*.deb 2>/dev/null | head -1 || true)
if [ -z "$deb" ]; then
    # No network: an older kernel from an earlier run does as well.
    old=$(ls -d "$cache"/linux-image-*/ready 2>/dev/null | tail -1 || true)
    if [ -n "$old" ]; then
        dirname "$old"
        exit 0
    fi
    echo "Cannot download the guest's kernel (${package:-no linux-image-amd64 in the package lists})" \
        "from Debian's mirror, and none is cached in $cache:" >&2
    sed 's/^/  /' "$tmp/log" >&2
    exit 1
fi

dest=$cache/$package
rm -rf "$dest"
dpkg-deb -x "$deb" "$tmp/tree"
version=$(ls "$tmp/tree/lib/modules")
mkdir -p "$dest/lib/modules/$version/kernel/drivers"
cp "$tmp/tree/boot/vmlinuz-$version" "$dest/vmlinuz"
cp "$tmp/tree/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$dest/lib/modules/$version/"
mv "$tmp/tree/lib/modules/$version/kernel/drivers/usb" "$dest/lib/modules/$version/kernel/drivers/"
# The package leaves modules.dep to the installing machine's depmod; made here, in the cache.
depmod -b "$dest" "$version"
touch "$dest/ready"
echo "$dest"
