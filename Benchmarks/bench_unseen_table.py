#!/usr/bin/python3
"""The table of Benchmarks/bench_unseen.sh: medians from hyperfine's JSON,
pcxhost against the fastest peer and against the slower of its two limits
(timed alone on the same cores by pcx_png_limits), PNG sizes against the
smallest peer's."""
import glob
import json
import os
import re
import statistics
import sys

res = sys.argv[1]


def medians(*names):
    out = {}
    for name in names:
        p = os.path.join(res, name)
        if os.path.exists(p):
            for r in json.load(open(p))["results"]:
                out[r["command"]] = statistics.median(r["times"])
    return out


def sizes(n):
    p = os.path.join(res, f"sizes-{n}.txt")
    return dict((t, int(s)) for _, t, s in (l.split() for l in open(p))) if os.path.exists(p) else {}


rss = {}
if os.path.exists(os.path.join(res, "rss.txt")):
    for line in open(os.path.join(res, "rss.txt")):
        what, n, tag, kib = line.split()
        rss[(what, n, tag)] = int(kib)


limits = {}
if os.path.exists(os.path.join(res, "limits.txt")):
    for line in open(os.path.join(res, "limits.txt")):
        parts = line.split()
        if len(parts) == 5 and "-" not in parts[3:]:
            limits[tuple(parts[:3])] = max(float(parts[3]), float(parts[4]))


def cell(r, what, n, tag):
    """pcxhost / the fastest peer, and pcxhost over the slower of its limits."""
    if not r:
        return "-"
    text = f"{r[0]:.2f} s / {r[2]:.2f} s ({r[1]}): {r[2] / r[0]:.1f}x"
    limit = limits.get((what, n, tag))
    return text + (f", {r[0] / limit:.2f} of limit" if limit else "")


def ratio_row(t):
    me = t.pop("pcxhost", None)
    if me is None or not t:
        return None
    best = min(t, key=t.get)
    return me, best, t[best]


names = sorted({re.match(r"open-(?!im-)(.*)-([^-]+)\.json", os.path.basename(p)).group(1)
                for p in glob.glob(os.path.join(res, "open-*.json")) if not os.path.basename(p).startswith("open-im-")})
tags = sorted({os.path.basename(p).rsplit("-", 1)[1][:-5] for p in glob.glob(os.path.join(res, "open-*.json"))},
              key=lambda s: (s != "all", s))
print("| image | cores | open to PNG: pcxhost / fastest peer | PNG size: pcxhost / smallest peer | "
      "save from pcxhost's PNG | save from Pillow's PNG | save from ImageMagick's PNG | peak RSS open / save (MiB) |")
print("|---|---|---|---|---|---|---|---|")
for n in names:
    sz = sizes(n)
    mine = sz.pop("pcxhost", None)
    small = min(sz, key=sz.get) if sz else None
    sizecell = f"{mine / 1e6:.2f} MB / {sz[small] / 1e6:.2f} MB ({small}): {mine / sz[small]:.3f}" if mine and small else "-"
    for tag in tags:
        cells = []
        r = ratio_row(medians(f"open-{n}-{tag}.json", f"open-im-{n}-{tag}.json"))
        cells.append(cell(r, "open", n, tag))
        cells.append(sizecell)
        for src in ("pcxhost", "pillow", "imagemagick"):
            r = ratio_row(medians(f"save-{n}-from-{src}-{tag}.json", f"save-im-{n}-from-{src}-{tag}.json"))
            cells.append(cell(r, f"save-from-{src}", n, tag))
        o = rss.get(("open", n, tag))
        s = rss.get(("save-from-pcxhost", n, tag))
        cells.append(f"{o / 1024:.0f} / {s / 1024:.0f}" if o and s else "-")
        print(f"| {n} | {tag} | " + " | ".join(cells) + " |")
