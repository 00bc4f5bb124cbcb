#!/usr/bin/env bash
# The manual page: its mdoc source lints without a message, and the installed page renders
# with man without one. Usage: manual_test.sh PACKAGING-BUILD-DIR
set -euo pipefail
dir=$1
lint=$(mandoc -T lint "$dir/tavolin.1" 2>&1) || true
[ -z "$lint" ] || { printf 'FAIL: mandoc -T lint:\n%s\n' "$lint"; exit 1; }
shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$dir/tavolin.1.gz" 2>"$dir/man.err")
[ ! -s "$dir/man.err" ] || { printf 'FAIL: man -l:\n%s\n' "$(cat "$dir/man.err")"; exit 1; }
for text in "TAVOLIN(1)" "--list-ports" "Ввод" "EXIT STATUS" "Error 2: Cannot open /dev/ttyS0: No such file"; do
    grep -qF -- "$text" <<<"$shown" || { echo "FAIL: the rendered page lacks \"$text\""; exit 1; }
done
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$shown")
for form in "tavolin [-p device]" "--send value" "tavolin --serve" "--listen addr:port | none" "--mqtt url" "tavolin -l"; do
    grep -qF -- "$form" <<<"$synopsis" || { echo "FAIL: the SYNOPSIS lacks \"$form\": $synopsis"; exit 1; }
done
echo "manual page lints clean and renders: $(wc -l <<<"$shown") lines"
