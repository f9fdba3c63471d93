#!/usr/bin/env bash
# Speed of the plug-in: in-memory request sequences (Google Benchmark), then
# whole-process conversions side by side with the independent tools.
#   scripts/bench.sh [--size W H] [--runs N] [--quick] [--png-only] [--cores N]
# --png-only times only the PNG rows; --cores N runs every tool on the first
# N cores (the PNG rows otherwise run on 1, 2 and all cores in turn). Never
# fails on a figure; prints one table at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

width=8000 height=6000 runs=5 gbench_args=() png_only=0 cores=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size) width=$2 height=$3; shift 3 ;;
    --runs) runs=$2; shift 2 ;;
    --quick) runs=2; gbench_args+=(--benchmark_min_time=0.1); shift ;;
    --png-only) png_only=1; shift ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--size W H] [--runs N] [--quick] [--png-only] [--cores N]" >&2; exit 2 ;;
  esac
done
pin=()
[ "$cores" -gt 0 ] && pin=(taskset -c "0-$((cores - 1))")

source scripts/packages.sh
pcx_ensure_packages
cmake --preset default >/dev/null
cmake --build --preset default -j4 >/dev/null
bin=$PWD/build/default/bin

# Files live in memory so that disk speed is out of the figures.
work=$(mktemp -d /dev/shm/pcx-bench.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$png_only" = 0 ]; then
  echo "== in-memory request sequences (one core)"
  "$bin/pcx_bench" --benchmark_out="$work/gbench.json" --benchmark_out_format=json "${gbench_args[@]}"
fi

echo "== making the workloads (${width}x${height})"
"$bin/pcx_make_workloads" "$work" "$width" "$height" >/dev/null
py=/usr/bin/python3
for w in photo-rgb lineart-8bit dither-1bit planes-16colour; do
  src=$work/$w.ppm; [ "$w" = dither-1bit ] && src=$work/$w.pbm
  mode=(); case $w in lineart-8bit|planes-16colour) mode=(--mode indexed) ;; esac
  "$bin/pcxhost" save "$src" "$work/$w.pcx" "${mode[@]}" >/dev/null
done

time_cmds() {  # NAME then pairs of LABEL COMMAND; writes NAME.json
  local name=$1; shift
  local args=()
  while [ $# -gt 0 ]; do args+=(--command-name "$1" "$2"); shift 2; done
  "${pin[@]}" hyperfine --style none --runs "$runs" --warmup 1 --export-json "$work/$name.json" "${args[@]}" >/dev/null 2>&1 || true
}

# The size of each tool's output after its runs: NAME then pairs of TOOL FILE.
record_sizes() {
  local name=$1; shift
  : > "$work/sizes-$name.txt"
  while [ $# -gt 0 ]; do
    [ -s "$2" ] && echo "$1 $(stat -c %s "$2")" >> "$work/sizes-$name.txt"
    shift 2
  done
}

for w in photo-rgb lineart-8bit dither-1bit planes-16colour; do
  [ "$png_only" = 1 ] && break
  in=$work/$w.pcx ext=ppm pnm=$work/$w.ppm
  if [ "$w" = dither-1bit ]; then ext=pbm pnm=$work/$w.pbm; fi
  out=$work/out.$ext
  echo "== open $w"
  # The peak resident size of one open, in KiB, as the kernel counts it.
  "$py" -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$bin/pcxhost" open "$in" "$out" > "$work/rss-$w.txt"
  outsize=$(stat -c %s "$out")
  time_cmds "open-$w" \
    pcxhost "$bin/pcxhost open $in $out" \
    floor "$bin/pcx_floor $in $out $outsize" \
    netpbm "pcxtoppm $in > $out" \
    imagemagick "convert $in $out" \
    graphicsmagick "gm convert $in $out" \
    pillow "$py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' $in $out" \
    ffmpeg "ffmpeg -loglevel error -y -i $in $out"
  echo "== save $w"
  mode=""; case $w in lineart-8bit|planes-16colour) mode="--mode indexed" ;; esac
  if [ "$w" = dither-1bit ]; then topcx="pbmtopcx $pnm > $work/out.pcx 2>/dev/null || ppmtopcx $pnm > $work/out.pcx"; else topcx="ppmtopcx $pnm > $work/out.pcx"; fi
  "$bin/pcxhost" save "$pnm" "$work/out.pcx" $mode >/dev/null
  pcxsize=$(stat -c %s "$work/out.pcx")
  time_cmds "save-$w" \
    pcxhost "$bin/pcxhost save $pnm $work/out.pcx $mode" \
    floor "$bin/pcx_floor $pnm $work/out.pcx $pcxsize" \
    netpbm "$topcx" \
    imagemagick "convert $pnm $work/out.pcx" \
    graphicsmagick "gm convert $pnm $work/out.pcx" \
    pillow "$py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' $pnm $work/out.pcx" \
    ffmpeg "ffmpeg -loglevel error -y -i $pnm $work/out.pcx"
done

# PNG both ways: PCX to PNG, each tool writing its own file so that its size
# can be compared; then the PNG pcxhost wrote back to PCX. The inflate floor
# is libdeflate inflating that PNG's image data in one stream. Each row's
# two limits are timed on the same cores: the plug-in's read and the PNG
# writer's deflate alone (PCX to PNG), pcxhost's PNG decode and the
# plug-in's save alone (PNG to PCX).
pngcores=(1 2 0)
[ "$cores" -gt 0 ] && pngcores=("$cores")
for c in "${pngcores[@]}"; do
  pin=(); tag=all
  if [ "$c" -gt 0 ]; then pin=(taskset -c "0-$((c - 1))"); tag=$c; fi
  for w in photo-rgb lineart-8bit dither-1bit planes-16colour; do
    in=$work/$w.pcx o=$work/png-$w
    echo "== open $w to PNG ($tag cores)"
    [ "$tag" = all ] && "$py" -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$bin/pcxhost" open "$in" "$o-pcxhost.png" > "$work/rss-png-$w.txt"
    time_cmds "open-png-$w-$tag" \
      pcxhost "$bin/pcxhost open $in $o-pcxhost.png" \
      netpbm "pcxtoppm $in | pnmtopng > $o-netpbm.png" \
      imagemagick "convert $in $o-imagemagick.png" \
      graphicsmagick "gm convert $in $o-graphicsmagick.png" \
      pillow "$py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' $in $o-pillow.png" \
      ffmpeg "ffmpeg -loglevel error -y -i $in $o-ffmpeg.png"
    record_sizes "open-png-$w" pcxhost "$o-pcxhost.png" netpbm "$o-netpbm.png" imagemagick "$o-imagemagick.png" \
      graphicsmagick "$o-graphicsmagick.png" pillow "$o-pillow.png" ffmpeg "$o-ffmpeg.png"
    { "${pin[@]}" "$bin/pcx_png_limits" read "$in" || echo; "${pin[@]}" "$bin/pcx_png_limits" deflate "$in" || echo; } \
      > "$work/limits-open-png-$w-$tag.txt"
    png=$o-pcxhost.png
    echo "== save $w from PNG ($tag cores)"
    "${pin[@]}" "$bin/pcx_inflate_floor" "$png" > "$work/inflate-$w-$tag.txt" || true
    time_cmds "save-png-$w-$tag" \
      pcxhost "$bin/pcxhost save $png $o-pcxhost.pcx" \
      netpbm "pngtopnm $png | ppmtopcx > $o-netpbm.pcx" \
      imagemagick "convert $png $o-imagemagick.pcx" \
      graphicsmagick "gm convert $png $o-graphicsmagick.pcx" \
      pillow "$py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' $png $o-pillow.pcx" \
      ffmpeg "ffmpeg -loglevel error -y -i $png $o-ffmpeg.pcx"
    record_sizes "save-png-$w" pcxhost "$o-pcxhost.pcx" netpbm "$o-netpbm.pcx" imagemagick "$o-imagemagick.pcx" \
      graphicsmagick "$o-graphicsmagick.pcx" pillow "$o-pillow.pcx" ffmpeg "$o-ffmpeg.pcx"
    { "${pin[@]}" "$bin/pcx_png_limits" inflate "$png" || echo; "${pin[@]}" "$bin/pcx_png_limits" write "$png" || echo; } \
      > "$work/limits-save-png-$w-$tag.txt"
  done
done
pin=()
[ "$cores" -gt 0 ] && pin=(taskset -c "0-$((cores - 1))")

# A batch worker's peak resident size, in KiB, converting one file into a
# folder: to PNG, from pcxhost's PNG, and from netpbm.
peak() {
  "${pin[@]}" "$py" -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}
echo "== batch workers' peak memory"
mkdir -p "$work/batch"
for w in photo-rgb lineart-8bit dither-1bit planes-16colour; do
  pnm=$work/$w.ppm; [ "$w" = dither-1bit ] && pnm=$work/$w.pbm
  mode=(); case $w in lineart-8bit|planes-16colour) mode=(--mode indexed) ;; esac
  {
    echo "open-png $(peak "$bin/pcxhost" open -q --out-dir "$work/batch" "$work/$w.pcx")"
    [ -s "$work/png-$w-pcxhost.png" ] &&
      echo "save-png $(peak "$bin/pcxhost" save -q --out-dir "$work/batch" "$work/png-$w-pcxhost.png")"
    echo "save-pnm $(peak "$bin/pcxhost" save -q --out-dir "$work/batch" "${mode[@]}" "$pnm")"
  } > "$work/batch-rss-$w.txt"
  rm -f "$work/batch/"*
done

# One process a small file, as scripts call a converter once per file: a
# loop of single calls on 64x64 files, beside netpbm and a loop of /bin/true.
echo "== one process a small file"
mkdir -p "$work/small"
"$bin/pcx_make_workloads" "$work/small" 64 64 >/dev/null
s=$work/small
"$bin/pcxhost" save "$s/photo-rgb.ppm" "$s/in.pcx" >/dev/null 2>&1
cp "$s/photo-rgb.ppm" "$s/in.ppm"
loop() { echo "for i in \$(seq 200); do $1; done"; }
time_cmds "small" \
  "pcxhost open" "$(loop "$bin/pcxhost open -q $s/in.pcx $s/o.ppm")" \
  "pcxtoppm" "$(loop "pcxtoppm $s/in.pcx > $s/o.ppm")" \
  "pcxhost save" "$(loop "$bin/pcxhost save -q $s/in.ppm $s/o.pcx")" \
  "ppmtopcx" "$(loop "ppmtopcx $s/in.ppm > $s/o.pcx 2>/dev/null")" \
  "true" "$(loop /bin/true)"

"$py" scripts/bench_table.py "$work" "$width" "$height" "$cores" "${pngcores[@]}"
