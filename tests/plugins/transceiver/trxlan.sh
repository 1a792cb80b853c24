#!/bin/sh
# Runs a test command in a private network namespace of its own with a two-host test
# LAN: this side 10.77.0.1/24, a child "radio" namespace 10.77.0.2-10.77.0.9/24 where
# the test starts its simulated devices (VALKOR_RADIO_NS names that namespace).
# The driver binds its control port on every address, as the device does: in one
# namespace the two would clash, hence the second namespace.
set -eu
if [ -z "${VALKOR_TRX_LAN:-}" ]; then
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
    # shellcheck disable=SC2086
    exec env VALKOR_TRX_LAN=1 unshare --net $userns "$0" "$@"
fi
ip link set lo up
# Bounded, so that a test killed without its trap leaves nothing behind for long.
unshare --net sleep 900 &
radio=$!
trap 'kill $radio 2>/dev/null' EXIT INT TERM
# Wait until the child has its own namespace.
while [ "$(readlink /proc/$radio/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
ip link add vks type veth peer name vkr netns "$radio"
ip addr add 10.77.0.1/24 dev vks
ip link set vks up
nsenter --net=/proc/$radio/ns/net sh -c '
    ip link set lo up
    for n in 2 3 4 5 6 7 8 9; do ip addr add 10.77.0.$n/24 dev vkr; done
    ip link set vkr up'
export VALKOR_RADIO_NS=/proc/$radio/ns/net
status=0
"$@" || status=$?
exit $status
