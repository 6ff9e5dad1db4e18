#!/bin/sh
# Makes the recordings of awkward units anew, each from varnel-sim misbehaving as named. Run as root, in a
# network namespace of its own: unshare -n sh tests/data/recordings/make.sh BUILD
# The recordings are test data: the replay tests hold the verdicts they lead to. Run it again whenever
# the recording format changes: a recording of another format is refused, with a word that says so.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
ip link set lo up
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The recordings' headers hold the command as given: a plain "varnel" and the file's plain name, not the
# paths of the machine that made them.
cp "$here/firmware.hex" "$out/"
cd "$out"
PATH=$build/cli:$PATH

# NAME ADDRESS "SIM OPTIONS" VARNEL ARGUMENTS...
record() {
    name=$1 address=$2 sim=$3
    shift 3
    # shellcheck disable=SC2086
    "$build/sim/varnel-sim" --address "$address" $sim >/dev/null &
    pid=$!
    sleep 0.3
    varnel --record rec "$@" || true
    kill "$pid"
    wait "$pid" || true
    cp "rec/$address.jsonl" "$here/$name.jsonl"
}

record slow-small-buffer 127.0.9.1 "--read-rate 12000 --receive-buffer 4096" upload firmware.hex 127.0.9.1
# The unit gives its final answer after 80 of the file's 301 lines, while it still takes the stream slowly.
record early-ack 127.0.9.2 "--upload-lines 80 --read-rate 12000 --receive-buffer 4096" \
    upload firmware.hex 127.0.9.2
record stops-taking 127.0.9.3 "--read-rate 0 --receive-buffer 4096" upload --stall-timeout 1 firmware.hex 127.0.9.3
# The unit closes with bytes of the stream unread, which its kernel turns into a reset.
record closes-mid-stream 127.0.9.4 "--close-after-lines 80 --read-rate 12000 --receive-buffer 4096" \
    upload firmware.hex 127.0.9.4
record resets-mid-stream 127.0.9.6 "--reset-after-lines 80 --read-rate 12000 --receive-buffer 4096" \
    upload firmware.hex 127.0.9.6
# Below the default stall limit: the unit takes the rest and the upload succeeds.
record stalls-then-resumes 127.0.9.7 "--pause-after-lines 50 --pause-seconds 2 --receive-buffer 4096" \
    upload firmware.hex 127.0.9.7
record split-replies 127.0.9.5 "--split SER: --split VER:" info --timeout 1 127.0.9.5
