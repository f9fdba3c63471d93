"""Prints the table of scripts/bench.sh from hyperfine's and Google Benchmark's JSON."""
import json
import os
import sys

work, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cores = int(sys.argv[4]) if len(sys.argv) > 4 else 0
workloads = ["photo-rgb", "lineart-8bit", "dither-1bit", "planes-16colour"]
decoded = {"photo-rgb": width * height * 3, "lineart-8bit": width * height,
           "dither-1bit": (width + 7) // 8 * height, "planes-16colour": width * height}
peers = ["netpbm", "imagemagick", "graphicsmagick", "pillow", "ffmpeg"]


def medians(name):
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        return {}
    results = json.load(open(path))["results"]
    # A command that failed has no usable time.
    return {r["command"]: r["median"] for r in results if not any(r.get("exit_codes") or [])}


if medians("open-photo-rgb") or medians("save-photo-rgb"):
    print()
    print("Median seconds per whole process (%dx%d); ratio = fastest peer / pcxhost, floor ratio = pcxhost / floor" % (width, height))
    header = ["direction", "workload", "pcxhost", "floor"] + peers + ["vs peer", "vs floor"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
for direction in ["open", "save"]:
    for w in workloads:
        m = medians("%s-%s" % (direction, w))
        if not m:
            continue
        cells = [direction, w]
        for tool in ["pcxhost", "floor"] + peers:
            cells.append("%.3f" % m[tool] if tool in m else "n/a")
        own = m.get("pcxhost")
        peer_times = [m[p] for p in peers if p in m]
        cells.append("%.1fx" % (min(peer_times) / own) if own and peer_times else "n/a")
        cells.append("%.2f" % (own / m["floor"]) if own and m.get("floor") else "n/a")
        print("| " + " | ".join(cells) + " |")


def sizes(name):
    path = os.path.join(work, "sizes-%s.txt" % name)
    if not os.path.exists(path):
        return {}
    return {tool: int(size) for tool, size in (line.split() for line in open(path) if line.strip())}


def limits(name):
    """The two limits of a PNG row, timed alone on the same cores, or Nones."""
    path = os.path.join(work, "limits-%s.txt" % name)
    if not os.path.exists(path):
        return None, None
    values = [float(v) if v.strip() else None for v in open(path).read().split("\n")[:2]]
    values += [None] * (2 - len(values))
    return values[0], values[1]


pngcores = [int(c) for c in sys.argv[5:]] or [cores]
for c in pngcores:
    tag = str(c) if c else "all"
    print()
    print("PNG both ways on %s, median seconds per whole process, and each tool's output in MB; "
          "vs peer = fastest peer / pcxhost; size = pcxhost's PNG / the smallest peer's; "
          "limits = the plug-in's read and the deflate alone (open), the PNG decode and the plug-in's save alone (save), "
          "each on the same cores; vs limit = pcxhost / the slower limit; "
          "floor = libdeflate inflating the PNG's image data in one stream"
          % ("%d core%s" % (c, "" if c == 1 else "s") if c else "all cores"))
    header = ["direction", "workload", "pcxhost"] + peers + ["vs peer", "size", "limits", "vs limit", "floor"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for direction in ["open-png", "save-png"]:
        for w in workloads:
            m = medians("%s-%s-%s" % (direction, w, tag))
            if not m:
                continue
            z = sizes("%s-%s" % (direction, w))
            cells = [direction.replace("-png", " PNG"), w]
            for tool in ["pcxhost"] + peers:
                t = "%.3f" % m[tool] if tool in m else "n/a"
                if tool in m and tool in z:
                    t += " (%.2f)" % (z[tool] / 1e6)
                cells.append(t)
            own = m.get("pcxhost")
            peer_times = [m[p] for p in peers if p in m]
            cells.append("%.1fx" % (min(peer_times) / own) if own and peer_times else "n/a")
            peer_sizes = [z[p] for p in peers if p in z and p in m]
            cells.append("%.3f" % (z["pcxhost"] / min(peer_sizes)) if direction == "open-png" and "pcxhost" in z and peer_sizes else "")
            first, second = limits("%s-%s-%s" % (direction, w, tag))
            cells.append(" / ".join("%.3f" % v if v is not None else "n/a" for v in (first, second)))
            slower = max(v for v in (first, second, 0) if v is not None)
            cells.append("%.2f" % (own / slower) if own and slower else "")
            floor = None
            path = os.path.join(work, "inflate-%s-%s.txt" % (w, tag))
            if direction == "save-png" and os.path.exists(path) and open(path).read().strip():
                floor = float(open(path).read().split()[0])
            cells.append("%.3f" % floor if floor else "")
            print("| " + " | ".join(cells) + " |")

m = medians("small")
if m:
    print()
    print("One process a small file (64x64): milliseconds a call, over 200 calls")
    print("| pcxhost open | pcxtoppm | pcxhost save | ppmtopcx | /bin/true |")
    print("|---|---|---|---|---|")
    print("| " + " | ".join("%.2f" % (m[t] * 1000 / 200) if t in m else "n/a"
                            for t in ["pcxhost open", "pcxtoppm", "pcxhost save", "ppmtopcx", "true"]) + " |")

print()
print("Peak resident size of pcxhost open (limit: 1.2 x decoded bytes + 50 MiB)")
print("| workload | peak MiB | to PNG, peak MiB | limit MiB |")
print("|---|---|---|---|")
for w in workloads:
    cells = []
    for name in ("rss-%s.txt" % w, "rss-png-%s.txt" % w):
        path = os.path.join(work, name)
        cells.append("%.0f" % (int(open(path).read().split()[-1]) / 1024) if os.path.exists(path) else "n/a")
    print("| %s | %s | %s | %.0f |" % (w, cells[0], cells[1], 1.2 * decoded[w] / 2**20 + 50))

print()
print("Peak resident size of a batch worker (--out-dir, one file; limit: decoded bytes + a band of 1 MiB + 50 MiB)")
print("| workload | to PNG, MiB | from PNG, MiB | from netpbm, MiB | limit MiB |")
print("|---|---|---|---|---|")
for w in workloads:
    got = {}
    path = os.path.join(work, "batch-rss-%s.txt" % w)
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 2:
                got[parts[0]] = "%.0f" % (int(parts[1]) / 1024)
    print("| %s | %s | %s | %s | %.0f |" % (w, got.get("open-png", "n/a"), got.get("save-png", "n/a"),
                                            got.get("save-pnm", "n/a"), decoded[w] / 2**20 + 51))

path = os.path.join(work, "gbench.json")
if os.path.exists(path):
    print()
    print("In memory, one core (GB/s of decoded pixels; share of memcpy of the same bytes)")
    # Names carry a "/real_time" suffix when the benchmark times wall-clock.
    rates = {b["name"].replace("/real_time", ""): b.get("bytes_per_second", 0)
             for b in json.load(open(path))["benchmarks"]}
    print("| workload | read module | read linked | save module | save linked | memcpy | read/memcpy | save/memcpy |")
    print("|---|---|---|---|---|---|---|---|")
    for w in workloads:
        mem = rates.get("memcpy/" + w, 0)
        vals = [rates.get("%s/%s/%s" % (d, w, how), 0) for d in ("read", "save") for how in ("module", "linked")]
        cells = [w] + ["%.2f" % (v / 1e9) for v in vals] + ["%.2f" % (mem / 1e9)]
        cells += ["%.0f%%" % (100 * vals[0] / mem) if mem else "n/a", "%.0f%%" % (100 * vals[2] / mem) if mem else "n/a"]
        print("| " + " | ".join(cells) + " |")
