#!/usr/bin/env bash
# Runs the 3D-LUT benchmark beside its anchor, ffmpeg's lut3d filter
# (tetrahedral), on the same 3840x2160 float frame and the same 33^3 and 65^3
# LUTs. ffmpeg is installed here for this benchmark only.
#
#   bench/src/bench_lutkernels_anchor.sh [build-dir] [threads] [rounds]
#
# The build dir is configured as a Release build of platform and src when it
# has none yet. Each round measures ffmpeg and then our CPU path back to back,
# so that both see the same machine load; the figures are medians over the
# rounds. ffmpeg's filter is timed frame by frame between a bench=start and a
# bench=stop filter, over one looped frame once warm (the first frames pay
# for fresh frame buffers), against the same pipeline with nothing between
# the two bench filters.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench-lut}"
threads="${2:-$(nproc)}"
rounds="${3:-5}"
frames=40
warm=8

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
export POCL_CACHE_DIR="$build/pocl-cache"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
QV_LUT_BENCH_EXPORT="$work" "$bench"

ffmpeg_frame_seconds() {  # filter, filter threads -> median seconds per warm frame between the bench filters
  ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt gbrapf32le -s 3840x2160 -i "$work/frame.gbrapf32le" \
    -filter_complex_threads "$2" -filter_complex "loop=loop=$((frames - 1)):size=1:start=0,bench=start,$1,bench=stop" \
    -f null - 2>&1 | tr '\r' '\n' | sed -n 's/.*\[bench @ [^]]*\] t:\([0-9.]*\).*/\1/p' | tail -n +$((warm + 1)) |
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

ffmpeg_mpx() {  # LUT size, filter threads -> Mpx/s of the filter alone
  local with without
  with=$(ffmpeg_frame_seconds "lut3d=file=$work/grade$1.cube:interp=tetrahedral" "$2")
  without=$(ffmpeg_frame_seconds "null" "$2")
  awk -v a="$with" -v b="$without" 'BEGIN { printf "%.1f\n", 3840 * 2160 / (a - b) / 1e6 }'
}

ours_mpx() {  # benchmark filter -> "name Mpx/s" lines
  "$bench" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["run_name"].split("/")[0] + "/" + b["run_name"].split("/")[1], "%.1f" % b.get("Mpx/s", 0.0))'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3) lut3d tetrahedral vs our CPU path, gbrapf32/RGBA float 3840x2160," \
  "$threads threads, $rounds rounds of $frames frames" >&2
declare -A samples
for round in $(seq "$rounds"); do
  for size in 33 65; do
    samples[ffmpeg_$size]+="$(ffmpeg_mpx "$size" "$threads") "
  done
  while read -r name value; do samples[$name]+="$value "; done < <(ours_mpx BM_LutCpuPath)
  echo "  round $round: ffmpeg ${samples[ffmpeg_33]}| ${samples[ffmpeg_65]}; CPU path ${samples[BM_LutCpuPath/33]}| ${samples[BM_LutCpuPath/65]}" >&2
done
for size in 33 65; do
  samples[ffmpeg1_$size]="$(ffmpeg_mpx "$size" 1)"
done
while read -r name value; do samples[$name]="$value"; done < <(ours_mpx BM_LutOpenCL)

med() { tr ' ' '\n' <<<"${samples[$1]}" | grep . | median; }
printf '\n%-6s %-30s %10s %10s\n' "LUT" "job (median Mpx/s)" "Mpx/s" "vs ffmpeg"
for size in 33 65; do
  anchor=$(med "ffmpeg_$size")
  row() { printf '%-6s %-30s %10s %10s\n' "$size^3" "$1" "$2" \
    "$(awk -v a="$2" -v b="$anchor" 'BEGIN { if (a + 0 > 0) printf "%.2fx", a / b; else print "-" }')"; }
  row "ffmpeg lut3d, $threads threads" "$anchor"
  row "CPU path, $threads threads" "$(med "BM_LutCpuPath/$size")"
  row "ffmpeg lut3d, 1 thread" "${samples[ffmpeg1_$size]}"
  row "OpenCL on PoCL" "${samples[BM_LutOpenCL/$size]:-n/a}"
done
