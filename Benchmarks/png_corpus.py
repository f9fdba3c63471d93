#!/usr/bin/python3
"""PNG files of every kind, as Pillow, ImageMagick and netpbm write them,
saved by pcxhost in each mode and opened again; the pixels are compared with
libpng's reading of the same PNG (netpbm's pngtopam).

    Benchmarks/png_corpus.py PCXHOST DIR

Auto mode must give libpng's pixels (16-bit samples rounded to 8 bits, alpha
left out); a converting mode must give what the same mode makes of libpng's
pixels handed over as netpbm. Each PCX is then opened to PNG, which must pass
pngcheck and read to the same pixels in libpng and in Pillow. Prints one line a fault and a summary; exits 1
on any fault.
"""
import io
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
from PIL import Image, PngImagePlugin

pcxhost, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
SIZES = [(1, 1), (1, 37), (37, 1), (7, 13), (301, 157), (1603, 1207)]


def run(*cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True)


def read_pnm(data):
    """Any netpbm file as (H, W, C) samples scaled to 8 bits, colour first."""
    f = io.BytesIO(data)
    magic = f.readline().strip()
    if magic == b"P7":
        hdr = {}
        while True:
            line = f.readline().strip()
            if line == b"ENDHDR":
                break
            if line and not line.startswith(b"#"):
                k, v = line.split(None, 1)
                hdr[k] = v
        w, h, d, maxval = (int(hdr[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    else:
        toks = []
        while len(toks) < (2 if magic == b"P4" else 3):
            line = f.readline()
            toks += line.split(b"#")[0].split()
        w, h = int(toks[0]), int(toks[1])
        maxval = 1 if magic == b"P4" else int(toks[2])
        d = 3 if magic == b"P6" else 1
    rest = f.read()
    if magic == b"P4":
        bits = np.unpackbits(np.frombuffer(rest, np.uint8)[: h * ((w + 7) // 8)].reshape(h, -1), axis=1)[:, :w]
        a = (1 - bits).astype(np.float64).reshape(h, w, 1)
        maxval = 1
    else:
        dt = np.dtype(">u2") if maxval > 255 else np.uint8
        a = np.frombuffer(rest, dt)[: w * h * d].reshape(h, w, d).astype(np.float64)
    a = np.rint(a * 255 / maxval).astype(np.uint8)
    if a.shape[2] in (2, 4):
        a = a[:, :, :-1]  # alpha left out
    if a.shape[2] == 1:
        a = np.repeat(a, 3, axis=2)
    return a


def content(w, h, seed):
    """Smooth areas, edges and noise, so every filter and colour count shows."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    r = (x * 255 // max(1, w - 1))
    g = (y * 255 // max(1, h - 1))
    b = ((x // 5 + y // 3) % 2) * 200 + rng.integers(0, 40, (h, w))
    rgb = np.stack([r, g, b], -1).astype(np.uint8)
    alpha = ((x + 2 * y) * 7 % 256).astype(np.uint8)
    return rgb, alpha


def chunks(extra):
    info = PngImagePlugin.PngInfo()
    if extra:
        info.add_text("Title", "corpus")
        info.add_text("Comment", "compressed text " * 20, zip=True)
        info.add(b"gAMA", struct.pack(">I", 45455))
        info.add(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))
    return info


def pillow_files(w, h, rgb, alpha, tag):
    made = []
    img = Image.fromarray(rgb, "RGB")
    gray = img.convert("L")
    pal = img.quantize(200)
    kinds = {
        "1": gray.convert("1"),
        "L": gray,
        "LA": Image.merge("LA", (gray, Image.fromarray(alpha))),
        "RGB": img,
        "RGBA": Image.merge("RGBA", (*img.split(), Image.fromarray(alpha))),
        "I16": Image.fromarray((np.asarray(gray).astype(np.uint16) * 257 + 3).astype(np.uint16)),
        "P": pal,
    }
    for k, im in kinds.items():
        for extra in (False, True):
            p = f"{out}/pil-{k}-{'x' if extra else 'p'}-{tag}.png"
            im.save(p, pnginfo=chunks(extra))
            made.append(p)
    for bits in (1, 2, 4):
        q = img.quantize(1 << bits)
        p = f"{out}/pil-P{bits}-{tag}.png"
        q.save(p, bits=bits)
        made.append(p)
        q.info["transparency"] = bytes(range(0, 256, 256 >> bits))[: 1 << bits]
        p = f"{out}/pil-P{bits}-trns-{tag}.png"
        q.save(p, bits=bits, transparency=q.info["transparency"])
        made.append(p)
    p = f"{out}/pil-P-trns-{tag}.png"
    pal.save(p, transparency=bytes([0, 128, 255]))
    made.append(p)
    p = f"{out}/pil-L-trns-{tag}.png"
    gray.save(p, transparency=int(np.asarray(gray)[0, 0]))
    made.append(p)
    p = f"{out}/pil-RGB-trns-{tag}.png"
    img.save(p, transparency=tuple(int(v) for v in rgb[0, 0]))
    made.append(p)
    return made


def magick_files(src, tag):
    made = []
    combos = [("gray1", ["-colorspace", "Gray", "-define", "png:color-type=0", "-define", "png:bit-depth=1"]),
              ("gray2", ["-colorspace", "Gray", "-define", "png:color-type=0", "-define", "png:bit-depth=2"]),
              ("gray4", ["-colorspace", "Gray", "-define", "png:color-type=0", "-define", "png:bit-depth=4"]),
              ("gray8", ["-colorspace", "Gray", "-define", "png:color-type=0", "-define", "png:bit-depth=8"]),
              ("gray16", ["-colorspace", "Gray", "-depth", "16", "-define", "png:color-type=0", "-define", "png:bit-depth=16"]),
              ("ga8", ["-colorspace", "Gray", "-alpha", "set", "-channel", "A", "-evaluate", "set", "60%", "+channel",
                       "-define", "png:color-type=4"]),
              ("ga16", ["-colorspace", "Gray", "-depth", "16", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel",
                        "-define", "png:color-type=4", "-define", "png:bit-depth=16"]),
              ("rgb16", ["-depth", "16", "-define", "png:color-type=2", "-define", "png:bit-depth=16"]),
              ("rgba8", ["-alpha", "set", "-channel", "A", "-fx", "j/h", "+channel", "-define", "png:color-type=6"]),
              ("rgba16", ["-depth", "16", "-alpha", "set", "-channel", "A", "-fx", "j/h", "+channel",
                          "-define", "png:color-type=6", "-define", "png:bit-depth=16"])]
    for name, args in combos:
        for interlace in (False, True):
            p = f"{out}/im-{name}{'-i' if interlace else ''}-{tag}.png"
            run("convert", src, *args, *(["-interlace", "PNG"] if interlace else []), p)
            made.append(p)
    for prefix in ("PNG8", "PNG24", "PNG32", "PNG48", "PNG64"):
        for interlace in (False, True):
            p = f"{out}/im-{prefix}{'-i' if interlace else ''}-{tag}.png"
            run("convert", src, *(["-interlace", "PNG"] if interlace else []), f"{prefix}:{p}")
            made.append(p)
    return made


def netpbm_files(src, w, h, rgb, alpha, tag):
    made = []
    pgm = f"{out}/src-{tag}.pgm"
    amap = f"{out}/alpha-{tag}.pgm"
    Image.fromarray(alpha).save(amap)
    gray = np.asarray(Image.fromarray(rgb).convert("L"))
    for maxval in (1, 3, 15, 255, 65535):
        v = (gray.astype(np.uint32) * maxval // 255)
        dt = ">u2" if maxval > 255 else np.uint8
        with open(pgm, "wb") as f:
            f.write(f"P5 {w} {h} {maxval}\n".encode() + v.astype(dt).tobytes())
        for flags, fl in (("", []), ("-i", ["-interlace"]), ("-a", ["-alpha", amap]), ("-g", ["-gamma", "0.45"])):
            p = f"{out}/nb-gray{maxval}{flags}-{tag}.png"
            r = run("pnmtopng", *fl, pgm)
            if r.returncode == 0:
                open(p, "wb").write(r.stdout)
                made.append(p)
    textfile = f"{out}/text-{tag}.txt"
    open(textfile, "w").write("Title corpus\nAuthor nobody\n")
    for flags, fl in (("", []), ("-i", ["-interlace"]), ("-a", ["-alpha", amap]), ("-force", ["-force"]),
                      ("-tr", ["-transparent", "rgb:%02x/%02x/%02x" % tuple(rgb[0, 0])]),
                      ("-meta", ["-gamma", "0.45", "-chroma", "0.3127", "0.329", "0.64", "0.33", "0.3", "0.6", "0.15", "0.06",
                                 "-text", textfile, "-time", "2020-01-01 00:00:00"])):
        for name, path in (("rgb", src), ("pal", f"{out}/pal-{tag}.ppm")):
            p = f"{out}/nb-{name}{flags}-{tag}.png"
            r = run("pnmtopng", *fl, path)
            if r.returncode == 0:
                open(p, "wb").write(r.stdout)
                made.append(p)
    return made


faults = []
checked = 0
written = 0


def written_png(pcx, pixels):
    """The PNG pcxhost writes of a PCX: valid, and the same pixels to libpng
    and to Pillow as the PCX opens to."""
    global written
    png = pcx + ".png"
    if run(pcxhost, "open", "-q", pcx, png).returncode:
        faults.append(f"{pcx}: not opened to PNG")
        return
    written += 1
    r = run("pngcheck", "-q", png)
    if r.returncode:
        faults.append(f"{png}: pngcheck: {r.stdout.decode().strip()}")
    lib = run("pngtopam", png)
    if lib.returncode or not np.array_equal(read_pnm(lib.stdout), pixels):
        faults.append(f"{png}: libpng reads other pixels")
    try:
        pil = np.asarray(Image.open(png).convert("RGB"))
    except OSError as e:
        pil = str(e)
    if not np.array_equal(pil, pixels):
        faults.append(f"{png}: Pillow reads other pixels")
    os.unlink(png)


def check(png):
    global checked
    lib = run("pngtopam", "-alphapam", png)
    if lib.returncode:
        lib = run("pngtopam", png)
    if lib.returncode:
        return
    want = read_pnm(lib.stdout)
    ref_pnm = png[:-4] + ".libpng.pam"
    open(ref_pnm, "wb").write(lib.stdout)
    for mode in ("auto", "rgb", "grayscale", "indexed", "bitmap"):
        pcx = png[:-4] + f".{mode}.pcx"
        ref = png[:-4] + f".{mode}.ref.pcx"
        args = [] if mode == "auto" else ["--mode", mode]
        a = run(pcxhost, "save", "-q", *args, png, pcx)
        b = run(pcxhost, "save", "-q", *args, ref_pnm, ref)
        checked += 1
        if a.returncode != b.returncode:
            faults.append(f"{png} {mode}: from PNG exit {a.returncode} ({a.stderr.decode().strip()}), "
                          f"from libpng's pixels exit {b.returncode} ({b.stderr.decode().strip()})")
            continue
        if a.returncode:
            continue
        got = read_pnm(run(pcxhost, "open", "-q", pcx, "-", "--to", "pam").stdout)
        expect = want if mode in ("auto", "rgb") else read_pnm(run(pcxhost, "open", "-q", ref, "-", "--to", "pam").stdout)
        if got.shape != expect.shape or not np.array_equal(got, expect):
            n = int((got != expect).any(axis=2).sum()) if got.shape == expect.shape else -1
            faults.append(f"{png} {mode}: pixels differ ({n} pixels; shapes {got.shape} {expect.shape})")
        written_png(pcx, got)
        os.unlink(pcx)
        os.unlink(ref)


def main():
    files = []
    for i, (w, h) in enumerate(SIZES):
        tag = f"{w}x{h}"
        rgb, alpha = content(w, h, i)
        src = f"{out}/src-{tag}.ppm"
        Image.fromarray(rgb).save(src)
        Image.fromarray(rgb).quantize(100, dither=Image.Dither.NONE).convert("RGB").save(f"{out}/pal-{tag}.ppm")
        files += pillow_files(w, h, rgb, alpha, tag)
        files += magick_files(src, tag)
        files += netpbm_files(src, w, h, rgb, alpha, tag)
    files = [f for f in files if os.path.exists(f) and os.path.getsize(f)]
    bad = [f for f in files if run("pngcheck", "-q", f).returncode]
    for f in bad:
        print(f"note: pngcheck rejects the peer's own {f}")
    for f in files:
        check(f)
    for f in faults:
        print("FAULT", f)
    kinds = {}
    for f in files:
        r = run("pngcheck", f).stdout.decode()
        k = ", ".join(r.split(", ")[1:3]) if r.count(", ") >= 2 else "?"
        kinds[k] = kinds.get(k, 0) + 1
    print(f"{len(files)} PNG files, {checked} saves compared, {written} PNG files written back and read, "
          f"{len(faults)} faults")
    for k, n in sorted(kinds.items()):
        print(f"  {n:4} {k}")
    sys.exit(1 if faults else 0)


main()
