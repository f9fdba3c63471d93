#!/usr/bin/env bash
# PNG both ways on the images of make_unseen.py, side by side with the peers,
# whole processes, files in memory. Slow (tens of minutes): not part of
# scripts/bench.sh.
#   Benchmarks/bench_unseen.sh DIR [CORES...]     (default cores: all, then 2)
# DIR holds the images (PPM and PGM; art-* are saved indexed), made there by
# make_unseen.py when it has none. Results go to
# DIR/results/*.json and one table on standard output.
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "$0")" && pwd)
dir=$1; shift
coresets=("$@"); [ ${#coresets[@]} -gt 0 ] || coresets=(0 2)
bin=${PCX_BIN:-$here/../build/default/bin}
py=/usr/bin/python3
runs=${RUNS:-3}
first=${FIRST_CORE:-0}  # a core count N runs on cores FIRST_CORE to FIRST_CORE + N - 1
mkdir -p "$dir/results"; rm -f "$dir/results/rss.txt" "$dir/results/limits.txt"
images=("$dir"/*.ppm "$dir"/*.pgm)
[ ${#images[@]} -gt 0 ] || "$py" "$here/make_unseen.py" "$dir" >/dev/null
cd "$dir"
names=()
for f in *.ppm *.pgm; do
  n=${f%.*}; names+=("$n")
  mode=(); case $n in art-*) mode=(--mode indexed) ;; esac
  [ -f "$n.pcx" ] || "$bin/pcxhost" save -q "$f" "$n.pcx" "${mode[@]}"
done

pillow="$py -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])'"
hf() {  # JSON RUNS then pairs of LABEL COMMAND
  local json=$1 n=$2; shift 2
  local args=()
  while [ $# -gt 0 ]; do args+=(--command-name "$1" "$2"); shift 2; done
  "${pin[@]}" hyperfine --style none --runs "$n" --warmup 1 --export-json "results/$json" "${args[@]}" >/dev/null 2>&1 || true
}
rss() {  # the peak resident KiB of one run
  "${pin[@]}" /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}
limits() {  # WHAT NAME TAG then the two pcx_png_limits runs, each KIND FILE
  local what=$1 n=$2 tag=$3
  local first second
  first=$("${pin[@]}" "$bin/pcx_png_limits" "$4" "$5" 2>/dev/null || echo -)
  second=$("${pin[@]}" "$bin/pcx_png_limits" "$6" "$7" 2>/dev/null || echo -)
  echo "$what $n $tag $first $second" >> results/limits.txt
}

for cores in "${coresets[@]}"; do
  pin=(); tag=all
  if [ "$cores" -gt 0 ]; then pin=(taskset -c "$first-$((first + cores - 1))"); tag=$cores; fi
  for n in "${names[@]}"; do
    o=results/$n
    echo "== $n, $tag cores" >&2
    hf "open-$n-$tag.json" "$runs" \
      pcxhost "$bin/pcxhost open -q $n.pcx $o-pcxhost.png" \
      netpbm "sh -c 'pcxtoppm $n.pcx | pnmtopng > $o-netpbm.png'" \
      graphicsmagick "gm convert $n.pcx $o-graphicsmagick.png" \
      pillow "$pillow $n.pcx $o-pillow.png" \
      ffmpeg "ffmpeg -loglevel error -y -i $n.pcx $o-ffmpeg.png"
    hf "open-im-$n-$tag.json" 1 imagemagick "convert $n.pcx $o-imagemagick.png"
    echo "open $n $tag $(rss "$bin/pcxhost" open -q "$n.pcx" "$o-pcxhost.png")" >> "results/rss.txt"
    limits open "$n" "$tag" read "$n.pcx" deflate "$n.pcx"
    for t in pcxhost netpbm graphicsmagick pillow ffmpeg imagemagick; do
      [ -s "$o-$t.png" ] && echo "$n $t $(stat -c %s "$o-$t.png")"
    done > "results/sizes-$n.txt"
    for src in pcxhost pillow imagemagick; do
      png=$o-$src.png
      [ -s "$png" ] || continue
      hf "save-$n-from-$src-$tag.json" "$runs" \
        pcxhost "$bin/pcxhost save -q $png $o-out.pcx" \
        netpbm "sh -c 'pngtopnm $png | ppmtopcx > $o-netpbm.pcx 2>/dev/null'" \
        graphicsmagick "gm convert $png $o-gm.pcx" \
        pillow "$pillow $png $o-pillow.pcx" \
        ffmpeg "ffmpeg -loglevel error -y -i $png $o-ffmpeg.pcx"
      [ "$src" = pcxhost ] && hf "save-im-$n-from-$src-$tag.json" 1 imagemagick "convert $png $o-im.pcx"
      echo "save-from-$src $n $tag $(rss "$bin/pcxhost" save -q "$png" "$o-out.pcx")" >> "results/rss.txt"
      limits "save-from-$src" "$n" "$tag" inflate "$png" write "$png"
    done
  done
done
"$py" "$here/bench_unseen_table.py" "$dir/results"
