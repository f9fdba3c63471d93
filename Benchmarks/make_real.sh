#!/usr/bin/env bash
# Real photographs and paintings for Benchmarks/bench_unseen.sh, from the
# wallpapers Debian ships: five photographs as PPM, three paintings reduced
# to 16 and to 256 colours (art-16-*, art-256-*, saved indexed), and one
# photograph in gray.
#   Benchmarks/make_real.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
(cd "$pkg" && apt-get download plasma-workspace-wallpapers >/dev/null 2>&1)
dpkg-deb -x "$pkg"/plasma-workspace-wallpapers_*.deb "$pkg/x"
/usr/bin/python3 - "$pkg/x/usr/share/wallpapers" "$dir" <<'EOF'
import os
import sys

from PIL import Image

src, out = sys.argv[1], sys.argv[2]
photos = {"photo-volna": "Volna/contents/images/5120x2880.jpg",
          "photo-safelanding": "SafeLanding/contents/images/5120x2880.jpg",
          "photo-autumn": "Autumn/contents/images/2560x1600.jpg",
          "photo-cups": "ColorfulCups/contents/images/2560x1600.jpg",
          "photo-milkyway": "MilkyWay/contents/images/5120x2880.png"}
for name, path in photos.items():
    Image.open(os.path.join(src, path)).convert("RGB").save(os.path.join(out, name + ".ppm"))
for name in ("Kay", "Altai", "Patak"):
    image = Image.open(os.path.join(src, name, "contents/images/5120x2880.png")).convert("RGB")
    for colours in (16, 256):
        image.quantize(colours).convert("RGB").save(os.path.join(out, "art-%d-%s.ppm" % (colours, name.lower())))
Image.open(os.path.join(src, photos["photo-autumn"])).convert("L").save(os.path.join(out, "scan-gray-autumn.pgm"))
EOF
