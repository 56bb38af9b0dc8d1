#!/usr/bin/env bash
# Audio conversion on one pinned core: the benchmark program's side-by-side run (the converter, a
# plain libsoxr loop, a plain libsndfile read, peak resident size), then, when sox is installed,
# sox's whole command against the converter as whole processes, alternating, on the same file.
#   bench/AudioConverter.sh [release build folder]    (CORE=1, one of the cores kept for timing, and ROUNDS=5 by default)
set -euo pipefail

build=${1:-build/rel}
core=${CORE:-1}
rounds=${ROUNDS:-5}
bench="$build/bench_AudioConverter"
[[ -x $bench ]] || { echo "no $bench: build the Release benchmarks first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if command -v sox >/dev/null; then
    # 600 s of 44.1 kHz stereo 16-bit: a tone on the left, noise on the right.
    sox -n -r 44100 -b 16 -c 1 "$work/left.wav" synth 600 sine 440 vol 0.5
    sox -n -r 44100 -b 16 -c 1 "$work/right.wav" synth 600 whitenoise vol 0.5
    sox -M "$work/left.wav" "$work/right.wav" "$work/in.wav"
    rm "$work/left.wav" "$work/right.wav"
    export TESSARO_BENCH_WAV="$work/in.wav"
fi

taskset -c "$core" "$bench" --benchmark_filter='fileToMono16k|inMemory' \
    --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true

command -v sox >/dev/null || { echo "sox is not installed: no whole-process comparison"; exit 0; }

# Wall and CPU (user + system) seconds of one whole process.
timed() {
    local TIMEFORMAT='%R %U %S'
    { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f %.3f", $1, $2 + $3 }'
}

echo
echo "whole processes on core $core, $rounds rounds alternating (wall s, CPU s):"
for ((i = 1; i <= rounds; ++i)); do
    sox=$(timed taskset -c "$core" sox "$work/in.wav" -e floating-point -b 32 "$work/out.wav" channels 1 rate -v 16000)
    ours=$(timed taskset -c "$core" "$bench" --benchmark_filter='^fileToMono16k_resampleAudioFile/' --benchmark_min_time=0)
    echo "round $i: sox $sox resampleAudioFile $ours"
done | tee "$work/rounds.txt"
awk '{ sw += $4; sc += $5; ow += $7; oc += $8 }
     END { printf "mean: sox %.3f s wall, %.3f s CPU; resampleAudioFile %.3f s wall, %.3f s CPU; speed against sox %.2fx (wall), %.2fx (CPU)\n",
                  sw / NR, sc / NR, ow / NR, oc / NR, sw / ow, sc / oc }' "$work/rounds.txt"
