#!/usr/bin/env bash
# Runs one example program on a virtual serial line made by the installed tool:
# a virtual null-modem pair (quorvel pair) with a peer on one end and the
# program on the other, given that end's path as its first argument.
#   RunExample.sh QUORVEL PROGRAM
# A client program gets the bundled simulator (quorvel serve --sample, unit 1,
# 8N1) as its peer. A server program (named Server*) serves for a few seconds
# while the tool reads its holding registers from the other end. Exits with the
# program's status (1 when the tool's read failed); prints what both said.
set -euo pipefail

quorvel=$1
program=$2
name=$(basename "$program")

work=$(mktemp -d)
pids=()
cleanup() {
    # Only the processes started here, by their PIDs, newest first.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits up to 10 s for a line matching $2 in file $1.
await() {
    for _ in $(seq 100); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "RunExample: '$2' did not appear in $1:" >&2
    cat "$1" >&2
    return 1
}

"$quorvel" pair --links "$work/line" >"$work/pair.out" 2>&1 &
pids+=($!)
await "$work/pair.out" READY

status=0
case "$name" in
    Server*)
        "$program" "$work/line/a" 4 >"$work/program.out" 2>&1 &
        server=$!
        await "$work/program.out" "serving" || status=1
        if [ "$status" -eq 0 ]; then
            "$quorvel" read-holding-registers 0 10 -p "$work/line/b" -a 1 --parity none >"$work/client.out" 2>&1 ||
                status=1
        fi
        wait "$server" || status=$?
        echo "--- quorvel read-holding-registers 0 10:"
        cat "$work/client.out" 2>/dev/null || true
        ;;
    *)
        "$quorvel" serve --sample -p "$work/line/b" -a 1 --parity none >"$work/serve.out" 2>&1 &
        pids+=($!)
        await "$work/serve.out" "serving unit"
        "$program" "$work/line/a" >"$work/program.out" 2>&1 || status=$?
        ;;
esac
echo "--- $name $work/line/a (exit status $status):"
cat "$work/program.out"
exit "$status"
