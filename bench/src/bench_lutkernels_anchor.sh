#!/usr/bin/env bash
# Runs the 3D-LUT benchmark beside its anchor, ffmpeg's lut3d filter
# (tetrahedral), on the same 3840x2160 float frame and the same 33^3 and 65^3
# LUTs, in one go. ffmpeg is installed here for this benchmark only.
#
#   bench/src/bench_lutkernels_anchor.sh [build-dir] [threads]
#
# The build dir is configured as a Release build of platform and src when it
# has none yet. ffmpeg's time per warm frame: the run with the filter minus
# the same pipeline without it, taken at two frame counts and differenced so
# that start-up and first-touch of fresh frame buffers drop out; median of five.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench-lut}"
threads="${2:-$(nproc)}"
short=6
long=30

if ! command -v ffmpeg >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends ffmpeg >/dev/null
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_COMPONENTS="platform;src" >/dev/null
fi
cmake --build "$build" -j"$threads" --target bench_lutkernels >/dev/null
bench="$build/bench/src/bench_lutkernels"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
QV_LUT_BENCH_EXPORT="$work" "$bench"

# Seconds of wall time for the whole ffmpeg run (its own -benchmark rtime).
ffmpeg_seconds() {
  local filter="$1" filter_threads="$2" frames="$3"
  ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt gbrapf32le -s 3840x2160 -i "$work/frame.gbrapf32le" \
    -filter_threads "$filter_threads" -filter_complex "loop=loop=$((frames - 1)):size=1:start=0,$filter" \
    -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Megapixels per second of the filter alone.
anchor() {
  local size="$1" filter_threads="$2" runs=() i w1 w2 o1 o2
  local lut="lut3d=file=$work/grade$size.cube:interp=tetrahedral"
  for i in 1 2 3 4 5; do
    w1=$(ffmpeg_seconds "$lut" "$filter_threads" "$short")
    w2=$(ffmpeg_seconds "$lut" "$filter_threads" "$long")
    o1=$(ffmpeg_seconds "null" "$filter_threads" "$short")
    o2=$(ffmpeg_seconds "null" "$filter_threads" "$long")
    runs+=("$(awk -v w1="$w1" -v w2="$w2" -v o1="$o1" -v o2="$o2" -v f=$((long - short)) \
      'BEGIN { printf "%.1f", 3840 * 2160 * f / ((w2 - w1) - (o2 - o1)) / 1e6 }')")
  done
  printf '%s\n' "${runs[@]}" | median
}

echo "ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3), lut3d tetrahedral, gbrapf32 3840x2160, runs of $short and $long frames"
declare -A ffmpeg_all ffmpeg_one
for size in 33 65; do
  ffmpeg_all[$size]=$(anchor "$size" "$threads")
  ffmpeg_one[$size]=$(anchor "$size" 1)
done

json="$work/bench.json"
POCL_CACHE_DIR="$build/pocl-cache" "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null

ours() {  # median Mpx/s of one benchmark
  python3 -c '
import json, sys
data = json.load(open(sys.argv[1]))
for b in data["benchmarks"]:
    if b["run_name"].startswith(sys.argv[2]) and b.get("aggregate_name") == "median":
        print("%.1f" % b["Mpx/s"])
        break
else:
    print("n/a")' "$json" "$1"
}

printf '\n%-6s %-28s %10s %10s\n' "LUT" "job" "Mpx/s" "vs ffmpeg"
for size in 33 65; do
  cpu=$(ours "BM_LutCpuPath/$size/")
  ocl=$(ours "BM_LutOpenCL/$size/")
  ratio() { awk -v a="$1" -v b="${ffmpeg_all[$size]}" 'BEGIN { if (a + 0 > 0) printf "%.2fx", a / b; else print "-" }'; }
  printf '%-6s %-28s %10s %10s\n' "$size^3" "ffmpeg lut3d, $threads threads" "${ffmpeg_all[$size]}" "1.00x"
  printf '%-6s %-28s %10s %10s\n' "$size^3" "ffmpeg lut3d, 1 thread" "${ffmpeg_one[$size]}" "$(ratio "${ffmpeg_one[$size]}")"
  printf '%-6s %-28s %10s %10s\n' "$size^3" "CPU path, all threads" "$cpu" "$(ratio "$cpu")"
  printf '%-6s %-28s %10s %10s\n' "$size^3" "OpenCL (PoCL)" "$ocl" "$(ratio "$ocl")"
done
