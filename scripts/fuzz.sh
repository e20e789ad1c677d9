#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ and runs each for a while.
#   scripts/fuzz.sh                      every target for 30 seconds
#   scripts/fuzz.sh 3600                 every target for an hour
#   scripts/fuzz.sh 600 path ini_file    only those targets (names as in fuzz/corpus/)
# Each target starts from its seeds in fuzz/corpus/NAME and keeps what it learns in
# build-fuzz/corpus/NAME, so a later run goes on from there. A finding stops that target: the
# input is saved in build-fuzz/findings/NAME/, the report names it, and the script fails.
# Replay one:  build-fuzz/fuzz_NAME build-fuzz/findings/NAME/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(control_connection path ini_file listing_mask avi_reader port_parameter)

# The largest input worth trying for each target.
declare -A max_len=([control_connection]=4096 [path]=1024 [ini_file]=4096 [listing_mask]=1024
                    [avi_reader]=16384 [port_parameter]=64)

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON -DORVEL_FUZZ=ON \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The targets' scratch folders; libFuzzer ends without running destructors, so they are
# cleared here rather than left in the system's temporary folder.
export TMPDIR=$PWD/build-fuzz/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
failed=()
for target in "${targets[@]}"; do
    work=build-fuzz/corpus/$target
    findings=build-fuzz/findings/$target
    mkdir -p "$work" "$findings"
    options=(-max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" -timeout=60
             -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/")
    [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="fuzz/dict/$target.dict")
    echo "== fuzz_$target for $seconds s"
    # New inputs go to the first folder only, so the seeds in the tree stay as they are.
    if ! "build-fuzz/fuzz_$target" "${options[@]}" "$work" "fuzz/corpus/$target" \
            > "build-fuzz/fuzz_$target.log" 2>&1; then
        tail -n 60 "build-fuzz/fuzz_$target.log"
        failed+=("$target")
        continue
    fi
    grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/fuzz_$target.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/findings/)"
    exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran ${seconds} s each, no finding"
