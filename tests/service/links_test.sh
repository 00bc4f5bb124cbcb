#!/usr/bin/env bash
# The service's executable loads nothing a display needs: neither its own dynamic section
# nor anything ldd resolves from it names Qt's Gui or Widgets, X11, xcb, EGL, GL, GLX or
# fontconfig; and it still has what it serves with. Usage: links_test.sh EXECUTABLE
set -euo pipefail
program=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
loaded=$(ldd "$program")
! grep -q "not found" <<<"$loaded" || fail "ldd cannot resolve everything: $loaded"
display='libQt6(Gui|Widgets|OpenGL|XcbQpa|DBus)|libX11|libxcb|libEGL|libGL|libGLX|libOpenGL|libfontconfig|libfreetype|libxkbcommon'
if bad=$(printf '%s\n%s\n' "$needed" "$loaded" | grep -E "$display"); then
    fail "$program loads display libraries:"$'\n'"$bad"
fi
for wanted in libQt6Core libQt6Network libmicrohttpd libmosquitto libsystemd; do
    grep -q "^$wanted\." <<<"$needed" || fail "$program does not link $wanted: $needed"
done
echo "$program: $(wc -l <<<"$loaded") shared objects, none a display's"
