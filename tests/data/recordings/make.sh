#!/bin/sh
# Makes the recordings of awkward units anew, each from varnel-sim misbehaving as named. Run as root, in a
# network namespace of its own: unshare -n sh tests/data/recordings/make.sh BUILD
# The recordings are test data: the replay tests hold the verdicts they lead to.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# NAME ADDRESS "SIM OPTIONS" VARNEL ARGUMENTS...
record() {
    name=$1 address=$2 sim=$3
    shift 3
    # shellcheck disable=SC2086
    "$build/sim/varnel-sim" --address "$address" $sim >/dev/null &
    pid=$!
    sleep 0.3
    "$build/cli/varnel" --record "$out" "$@" || true
    kill "$pid"
    wait "$pid" || true
    cp "$out/$address.jsonl" "$here/$name.jsonl"
}

fw=$here/firmware.hex
record slow-small-buffer 127.0.9.1 "--read-rate 12000 --receive-buffer 4096" upload "$fw" 127.0.9.1
# early-ack.jsonl is slow-small-buffer.jsonl with the unit's ACK moved to its first intake sample: the
# simulated unit cannot answer before the end while it still takes the stream slowly.
record stops-taking 127.0.9.3 "--read-rate 0 --receive-buffer 4096" upload --stall-timeout 1 "$fw" 127.0.9.3
# The simulated unit closes with bytes of the stream unread, which its kernel turns into a reset: made anew,
# closes-mid-stream.jsonl ends in one. The file kept here, made before a unit's reset was told from its
# close, has the orderly close that a unit which read everything before closing sends.
record closes-mid-stream 127.0.9.4 "--close-after-lines 80 --read-rate 12000 --receive-buffer 4096" \
    upload "$fw" 127.0.9.4
record resets-mid-stream 127.0.9.6 "--reset-after-lines 80 --read-rate 12000 --receive-buffer 4096" \
    upload "$fw" 127.0.9.6
# Below the default stall limit: the unit takes the rest and the upload succeeds.
record stalls-then-resumes 127.0.9.7 "--pause-after-lines 50 --pause-seconds 2 --receive-buffer 4096" \
    upload "$fw" 127.0.9.7
record split-replies 127.0.9.5 "--split SER: --split VER:" info --timeout 1 127.0.9.5
