#!/usr/bin/env bash
# The long fault-injection soak and the open/close cycles, under ASan + UBSan
# (so that a leak is a failure too): the library against itself through the
# fault relay, 100,000 transactions over twelve lanes (RTU with frames ended
# by silence and by length, and ASCII; each with and without echo; every
# combination twice), then 1,000 open/close cycles in each mode, then the frame
# storm: 20,000 damaged pieces per lane, each followed by a silence and a good
# frame, to a server and a client ending frames by silence and by length.
#   ./soak.sh                  100,000 transactions, a fresh seed (printed)
#   ./soak.sh 20000            fewer
#   QUORVEL_SOAK_SEED=N ./soak.sh   replays the faults (and the storm's pieces) of seed N
#   QUORVEL_STORM_PIECES=N ./soak.sh   N pieces per storm lane
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
./scripts/checked-build.sh asan

export QUORVEL_SOAK_TRANSACTIONS=${1:-100000}
export QUORVEL_SOAK_LANES=${QUORVEL_SOAK_LANES:-12}
export QUORVEL_SOAK_SEED=${QUORVEL_SOAK_SEED:-$(( $(date +%s) % 1000000 ))}
export QUORVEL_LIFECYCLE_CYCLES=${QUORVEL_LIFECYCLE_CYCLES:-1000}
export QUORVEL_STORM_PIECES=${QUORVEL_STORM_PIECES:-20000}
export QUORVEL_STORM_SEED=${QUORVEL_STORM_SEED:-$QUORVEL_SOAK_SEED}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec build/asan/Tests/QuorvelStressTests
