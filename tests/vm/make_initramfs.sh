#!/usr/bin/env bash
# Packs the guest's whole system into one uncompressed initramfs (the kernel unpacks it
# faster than it would inflate it): static busybox, the program with the libraries ldd
# names, the test's own static tools, the USB modules in the order modules.dep gives, and
# /init.
# Usage: make_initramfs.sh OUT.cpio KERNEL_DIR INIT TAVOLIN STATIC_TOOL...
set -euo pipefail
out=$1 kernel=$2 init=$3 tavolin=$4
shift 4
busybox=/bin/busybox
if ! file -L "$busybox" 2>/dev/null | grep -q 'statically linked'; then
    echo "No static busybox at $busybox: install the package busybox-static" >&2
    exit 1
fi

root=$(mktemp -d "${out%/*}/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,tmp,modules}
cp "$busybox" "$root/bin/busybox"
cp "$init" "$root/init"
chmod 755 "$root/init"
objcopy --strip-debug "$tavolin" "$root/bin/tavolin"
# --serve runs the executable laid out beside it as ../libexec/tavolin/tavolin.
service=${tavolin%/*}/../libexec/tavolin/tavolin
mkdir -p "$root/libexec/tavolin"
objcopy --strip-debug "$service" "$root/libexec/tavolin/tavolin"
for tool in "$@"; do
    cp "$tool" "$root/bin/"
done
# Each library at the path the loader looks for it, the loader itself included.
for lib in $(ldd "$tavolin" "$service" | awk '/=> \//{print $3} /^\t\/lib/{print $1}'); do
    mkdir -p "$root${lib%/*}"
    cp -L "$lib" "$root$lib"
done

modules=$(ls -d "$kernel"/lib/modules/*/)
# modules.dep lists a module's dependencies, nearest first: load them farthest first.
order() {
    local entry deps d
    entry=$(grep -E "(^|/)$1\.ko:" "$modules/modules.dep")
    deps=${entry#*:}
    for d in $(printf '%s\n' $deps | tac); do
        printf '%s\n' "$d"
    done
    printf '%s\n' "${entry%%:*}"
}
{ order xhci-pci; order ftdi_sio; } | awk '!seen[$0]++' >"$root/modules/paths"
while read -r path; do
    cp "$modules/$path" "$root/modules/"
    basename "$path"
done <"$root/modules/paths" >"$root/modules/load-order"
rm "$root/modules/paths"

(cd "$root" && find . -print0 | busybox cpio -o -H newc -0 -R 0:0 --quiet) >"$out"
