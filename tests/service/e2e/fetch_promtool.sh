#!/usr/bin/env bash
# Prints the path of a promtool to check the metrics with: the one on PATH, else one
# unpacked from Debian's prometheus package under CACHE, downloaded once (apt-get download,
# never installed: installing would start a Prometheus server as a system service). Fails,
# saying why, when neither can be had.
set -euo pipefail
cache=$1
if command -v promtool >/dev/null; then
    command -v promtool
    exit 0
fi
tool=$cache/prometheus/usr/bin/promtool
if [ -x "$tool" ]; then
    echo "$tool"
    exit 0
fi
mkdir -p "$cache"
tmp=$(mktemp -d "$cache/download.XXXXXX")
chmod 755 "$tmp"  # apt downloads as its own user where it can
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && apt-get download prometheus) >"$tmp/log" 2>&1; then
    echo "cannot download Debian's prometheus package for its promtool:" >&2
    sed 's/^/  /' "$tmp/log" >&2
    exit 1
fi
dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/tree"
rm -rf "$cache/prometheus"
mkdir -p "$cache/prometheus/usr/bin"
mv "$tmp/tree/usr/bin/promtool" "$cache/prometheus/usr/bin/promtool"
echo "$tool"
