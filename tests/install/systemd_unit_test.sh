#!/usr/bin/env bash
# systemd-analyze verify on the service unit for one device, alone and with the token
# drop-in that /etc/default/tavolin's comments give, read from those comments so that
# what users copy is what is checked. Any warning fails: systemd only warns of a bad
# value and then ignores the line. The unit names the built program, as verify needs the
# ExecStart binary to exist. The user unit is verified as a user manager would load it.
# Usage: systemd_unit_test.sh UNIT DEFAULT-FILE PROGRAM USER-UNIT
set -euo pipefail
unit=$1
defaults=$2
program=$(realpath "$3")
user_unit=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

verify() {
    local out status=0
    out=$(cd "$work" && systemd-analyze verify --man=no ./tavolin@ttyUSB0.service 2>&1) || status=$?
    report "$1" "$status" "$out"
}

report() {
    local status=$2 out=$3
    if [ "$status" -ne 0 ] || [ -n "$out" ]; then
        printf 'FAIL: %s: systemd-analyze verify said (status %s):\n%s\n' "$1" "$status" "$out"
        failures=$((failures + 1))
    else
        echo "$1: verify passed"
    fi
}

sed "s|/usr/bin/tavolin|$program|g" "$unit" >"$work/tavolin@.service"
verify "the unit"

mkdir "$work/tavolin@.service.d"
sed -n 's/^#   //p' "$defaults" | sed -n '/^\[Service\]$/,/^ExecStart=\//p' |
    sed "s|/usr/bin/tavolin|$program|g" >"$work/tavolin@.service.d/token.conf"
grep -qx 'LoadCredential=token:/etc/tavolin/token' "$work/tavolin@.service.d/token.conf" &&
    grep -q -- '--token-file ${CREDENTIALS_DIRECTORY}/token' "$work/tavolin@.service.d/token.conf" || {
    echo "FAIL: the defaults file gives no token drop-in: $(cat "$work/tavolin@.service.d/token.conf")"
    failures=$((failures + 1))
}
verify "the unit with the token drop-in"

# What the service relies on: readiness told once the port and the socket are ready, a user
# of its own in dialout, its state folder, the usual confinement; and no tie to the device,
# which would stop the service at an unplug instead of letting it say offline.
for setting in Type=notify DynamicUser=yes SupplementaryGroups=dialout StateDirectory=tavolin \
               ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes ProtectHome=yes \
               'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' EnvironmentFile=-/etc/default/tavolin \
               'ExecStart=/usr/bin/tavolin --serve --port /dev/%I $TAVOLIN_OPTIONS' WantedBy=multi-user.target; do
    grep -qxF -- "$setting" "$unit" || { echo "FAIL: the unit lacks $setting"; failures=$((failures + 1)); }
done
if grep -qE '^(BindsTo|Requires|PartOf)=.*\.device' "$unit"; then
    echo "FAIL: the unit is tied to its device: $(grep -E '^(BindsTo|Requires|PartOf)=' "$unit")"
    failures=$((failures + 1))
fi

# Each adapter its own instance: a shared user for their shared folders, the runtime folder
# for the local sockets kept while any instance runs, and no restart loop on an address or a
# port taken already (3) or bad options (2).
for setting in User=tavolin RuntimeDirectory=tavolin RuntimeDirectoryMode=0755 RuntimeDirectoryPreserve=yes \
               'RestartPreventExitStatus=2 3'; do
    grep -qxF -- "$setting" "$unit" || { echo "FAIL: the unit lacks $setting"; failures=$((failures + 1)); }
done

# The user unit: as systemctl --user loads it, with a runtime folder of the test's own.
mkdir -p "$work/user" "$work/run"
chmod 700 "$work/run"
sed "s|/usr/bin/tavolin|$program|g" "$user_unit" >"$work/user/tavolin@.service"
status=0
out=$(cd "$work/user" && XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify --man=no ./tavolin@ttyUSB0.service 2>&1) ||
    status=$?
report "the user unit" "$status" "$out"
for setting in Type=notify 'ExecStart=/usr/bin/tavolin --serve --port /dev/%I' RuntimeDirectory=tavolin \
               RuntimeDirectoryPreserve=yes 'RestartPreventExitStatus=2 3' WantedBy=default.target; do
    grep -qxF -- "$setting" "$user_unit" || { echo "FAIL: the user unit lacks $setting"; failures=$((failures + 1)); }
done
if grep -qE '^(DynamicUser|User|SupplementaryGroups)=' "$user_unit"; then
    echo "FAIL: the user unit names a user, which a user's manager cannot switch to"
    failures=$((failures + 1))
fi

# The defaults file sets the one variable the unit reads, and sets it empty.
grep -qx 'TAVOLIN_OPTIONS=""' "$defaults" || { echo "FAIL: $defaults does not set TAVOLIN_OPTIONS=\"\""; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the unit and its token drop-in verify clean"
