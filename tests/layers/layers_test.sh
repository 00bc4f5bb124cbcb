#!/usr/bin/env bash
# The layering check passes on the tree and fails, naming the include, on copies of it
# where a lower folder includes a higher one.
set -euo pipefail
root=$1
check=$root/scripts/check_layers
"$check" "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each case: the file that gains the include, and the include.
cases=(
    "serial/line.h|driver/register_driver.h"
    "driver/register_driver.h|window/form1.h"
    "service/register_state.h|window/form1.h"
    "window/form1.h|service/register_service.h"
    "service/mqtt/topics.h|app/command_line.h"
    "driver/register_driver.h|board/board.h"
    "board/board.h|service/register_service.h"
    "service/register_service.h|service/http/http_server.h"
    "service/http/http_server.h|service/mqtt/mqtt_bridge.h"
    "service/mqtt/mqtt_bridge.h|service/http/metrics.h"
)
for c in "${cases[@]}"; do
    file=${c%%|*} include=${c#*|}
    rm -rf "$work/tree" && mkdir "$work/tree"
    (cd "$root" && git ls-files serial driver board window service app | xargs cp --parents -t "$work/tree")
    printf '#include "%s"\n' "$include" >>"$work/tree/$file"
    if "$check" "$work/tree" 2>"$work/said"; then
        echo "not caught: $file including $include" >&2
        exit 1
    fi
    grep -q "^$file:.*may not include ${include%/*}/" "$work/said" || {
        echo "caught, but not named: $file including $include:" >&2
        cat "$work/said" >&2
        exit 1
    }
done
echo "layering holds, and each of ${#cases[@]} upward includes was caught"
