#!/bin/sh
# isolated.sh <command> [arguments]: runs the command in a private network namespace
# with only loopback up, so that nothing it sends (a device search broadcasts) can
# leave this machine. Works nested inside another such namespace.
set -eu
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
fi
exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
