#!/usr/bin/python3
"""Images of kinds the PNG code was not tuned on, for whole-process runs
beside the peers: a photograph with smooth areas, a screenshot, a grayscale
and a colour scan, palette art in 16 and 256 colours, flat and dithered.

    Benchmarks/make_unseen.py DIR [SCALE]

Writes DIR/NAME.ppm (or .pgm); SCALE (default 1) shrinks or grows every
image. The same seed gives the same bytes on every run.
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
WORDS = ("the of and to in is that for it as with was on be by at this from or "
         "an file image colour scan page line pixel plane value open save "
         "header palette width height print document review table figure "
         "notes draft window panel button settings export import").split()


def smooth_noise(rng, w, h, cells, octaves=1):
    """Noise in [-1, 1] made of bicubically enlarged random grids."""
    out = np.zeros((h, w), np.float32)
    amp, total = 1.0, 0.0
    for o in range(octaves):
        gw, gh = max(2, cells * 2 ** o), max(2, cells * 2 ** o * h // w)
        grid = rng.standard_normal((gh, gw)).astype(np.float32)
        big = Image.fromarray(grid, "F").resize((w, h), Image.BICUBIC)
        out += amp * np.asarray(big)
        total += amp
        amp *= 0.5
    return np.clip(out / total / 1.5, -1, 1)


def to_u8(a):
    return np.clip(np.rint(a), 0, 255).astype(np.uint8)


def photo(rng, w, h):
    """Sky gradient with soft clouds over a horizon, textured ground, soft
    shadows, and sensor noise everywhere."""
    y = np.linspace(0, 1, h, dtype=np.float32)[:, None]
    horizon = 0.55
    sky_top = np.array([40, 90, 170], np.float32)
    sky_low = np.array([185, 210, 235], np.float32)
    t = np.clip(y / horizon, 0, 1)[..., None]
    img = sky_top * (1 - t) + sky_low * t
    img = np.broadcast_to(img, (h, w, 3)).copy()
    clouds = np.clip(smooth_noise(rng, w, h, 6, 3) * 1.6 - 0.2, 0, 1)
    clouds *= np.clip((horizon - y) / horizon * 2, 0, 1)
    img += clouds[..., None] * (np.array([245, 245, 250], np.float32) - img)
    ground = y >= horizon
    tex = smooth_noise(rng, w, h, 64, 4)
    hills = smooth_noise(rng, w, h, 3, 2)
    base = np.stack([70 + 40 * hills, 95 + 35 * hills, 45 + 20 * hills], -1)
    base += tex[..., None] * np.array([30, 35, 20], np.float32)
    img = np.where(ground[..., None], base, img)
    shade = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(shade)
    for _ in range(6):
        cx, cy = rng.uniform(0, w), rng.uniform(horizon * h, h)
        rx, ry = rng.uniform(w / 20, w / 6), rng.uniform(h / 40, h / 12)
        d.ellipse([cx - rx, cy - ry, cx + rx, cy + ry], fill=int(rng.uniform(60, 120)))
    shade = shade.filter(ImageFilter.GaussianBlur(w / 80))
    img *= 1 - np.asarray(shade, np.float32)[..., None] / 255
    img += rng.normal(0, 1.6, img.shape).astype(np.float32)
    return Image.fromarray(to_u8(img), "RGB")


def text_lines(rng, n):
    return " ".join(rng.choice(WORDS, n))


def screenshot(rng, w, h):
    """Flat panels, title bars with gradients, anti-aliased text in a few
    colours, a few icons."""
    img = Image.new("RGB", (w, h), (236, 238, 241))
    d = ImageDraw.Draw(img)
    ui = ImageFont.truetype(FONTS + "DejaVuSans.ttf", 15)
    mono = ImageFont.truetype(FONTS + "DejaVuSansMono.ttf", 14)
    bar = np.linspace([70, 110, 180], [40, 70, 130], 28).astype(np.uint8)
    x0 = 0
    while x0 < w - 200:
        ww = int(rng.uniform(w / 4, w / 2))
        ww = min(ww, w - x0)
        y0 = 0
        while y0 < h - 150:
            hh = min(int(rng.uniform(h / 4, h / 1.5)), h - y0)
            title = np.broadcast_to(bar[:, None, :], (28, ww - 8, 3))
            img.paste(Image.fromarray(np.ascontiguousarray(title)), (x0 + 4, y0 + 4))
            d.text((x0 + 14, y0 + 9), text_lines(rng, 4), fill=(255, 255, 255), font=ui)
            dark = rng.uniform() < 0.4
            body = (30, 32, 38) if dark else (255, 255, 255)
            d.rectangle([x0 + 4, y0 + 32, x0 + ww - 5, y0 + hh - 5], fill=body)
            side = int(ww * 0.22)
            d.rectangle([x0 + 4, y0 + 32, x0 + 4 + side, y0 + hh - 5],
                        fill=(45, 48, 56) if dark else (244, 245, 247))
            for yy in range(y0 + 40, y0 + hh - 24, 22):
                d.ellipse([x0 + 10, yy + 2, x0 + 22, yy + 14],
                          fill=tuple(int(c) for c in rng.integers(60, 220, 3)))
                d.text((x0 + 28, yy), text_lines(rng, 2), fill=(200, 200, 205) if dark else (40, 40, 48), font=ui)
            colours = [(220, 220, 170), (86, 156, 214), (206, 145, 120), (106, 153, 85)] if dark else \
                      [(0, 0, 0), (0, 0, 160), (163, 21, 21), (0, 128, 0)]
            for yy in range(y0 + 40, y0 + hh - 22, 18):
                xx = x0 + side + 16 + int(rng.integers(0, 6)) * 28
                for _ in range(int(rng.integers(1, 6))):
                    s = text_lines(rng, int(rng.integers(1, 4)))
                    d.text((xx, yy), s, fill=colours[int(rng.integers(0, 4))], font=mono)
                    xx += int(d.textlength(s, font=mono)) + 9
                    if xx > x0 + ww - 60:
                        break
            if rng.uniform() < 0.5:
                gx0, gy0 = x0 + side + 40, y0 + hh // 2
                gw, gh = min(500, ww - side - 60), min(300, hh // 3)
                if gw > 20 and gh > 20:
                    g = np.linspace([250, 120, 60], [60, 120, 250], gw)[None].repeat(gh, 0)
                    img.paste(Image.fromarray(g.astype(np.uint8)), (gx0, gy0))
            y0 += hh
        x0 += ww
    return img


def gray_scan(rng, w, h):
    """Paper with fibres and uneven light, dark text, the softness and
    noise of a scanner."""
    paper = 232 + 10 * smooth_noise(rng, w, h, 4, 2) + 4 * smooth_noise(rng, w, h, 300, 1)
    page = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(page)
    font = ImageFont.truetype(FONTS + "DejaVuSerif.ttf", max(8, w // 80))
    step = max(10, w // 50)
    for y in range(w // 12, h - w // 12, step):
        if rng.uniform() < 0.1:
            continue
        d.text((w // 12, y), text_lines(rng, 14), fill=255, font=font)
    ink = np.asarray(page.filter(ImageFilter.GaussianBlur(1.0)), np.float32) / 255
    img = paper * (1 - ink) + 35 * ink + rng.normal(0, 2.5, (h, w)).astype(np.float32)
    return Image.fromarray(to_u8(img), "L")


def colour_scan(rng, w, h):
    """A printed page (text, colour blocks, a photograph) through a JPEG of
    middling quality, as a scanner's own compression leaves it."""
    page = Image.new("RGB", (w, h), (246, 242, 230))
    page.paste(photo(rng, w * 3 // 4, h // 3), (w // 8, h // 12))
    d = ImageDraw.Draw(page)
    font = ImageFont.truetype(FONTS + "DejaVuSans.ttf", max(8, w // 90))
    for i in range(4):
        c = tuple(int(v) for v in rng.integers(40, 230, 3))
        d.rectangle([w // 8 + i * w // 5, h // 2, w // 8 + i * w // 5 + w // 7, h // 2 + h // 14], fill=c)
    step = max(10, w // 55)
    for y in range(h * 5 // 8, h - h // 12, step):
        d.text((w // 8, y), text_lines(rng, 12), fill=(30, 30, 40), font=font)
    import io
    buf = io.BytesIO()
    page.save(buf, "JPEG", quality=40)
    buf.seek(0)
    img = np.asarray(Image.open(buf).convert("RGB"), np.float32)
    img += rng.normal(0, 1.2, img.shape).astype(np.float32)
    return Image.fromarray(to_u8(img), "RGB")


def flat_art(rng, w, h, colours):
    """Shapes in a fixed palette, no anti-aliasing: poster or game art."""
    pal = rng.integers(0, 256, (colours, 3))
    img = Image.new("P", (w, h), 0)
    img.putpalette([int(v) for v in pal.flatten()])
    d = ImageDraw.Draw(img)
    for _ in range(1500):
        x, y = rng.uniform(0, w), rng.uniform(0, h)
        s = rng.uniform(w / 200, w / 12)
        c = int(rng.integers(0, colours))
        k = rng.integers(0, 3)
        if k == 0:
            d.rectangle([x, y, x + s, y + s * rng.uniform(0.3, 2)], fill=c)
        elif k == 1:
            d.ellipse([x, y, x + s, y + s], fill=c)
        else:
            d.polygon([(x, y), (x + s, y + s / 3), (x + s / 2, y + s)], fill=c)
    return img.convert("RGB")


def dithered_art(rng, w, h, colours):
    """A smooth picture error-diffused to a small palette."""
    src = photo(rng, w, h)
    return src.quantize(colours, method=Image.Quantize.MEDIANCUT,
                        dither=Image.Dither.FLOYDSTEINBERG).convert("RGB")


def main():
    out = sys.argv[1]
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    sz = lambda w, h: (max(1, int(w * scale)), max(1, int(h * scale)))
    jobs = [
        ("photo-smooth", "ppm", photo, sz(6000, 4000)),
        ("screenshot", "ppm", screenshot, sz(5120, 2880)),
        ("scan-gray", "pgm", gray_scan, sz(4960, 7016)),
        ("scan-colour", "ppm", colour_scan, sz(4000, 5600)),
        ("art-16-flat", "ppm", lambda r, w, h: flat_art(r, w, h, 16), sz(6000, 4000)),
        ("art-16-dither", "ppm", lambda r, w, h: dithered_art(r, w, h, 16), sz(6000, 4000)),
        ("art-256-flat", "ppm", lambda r, w, h: flat_art(r, w, h, 256), sz(6000, 4000)),
        ("art-256-dither", "ppm", lambda r, w, h: dithered_art(r, w, h, 256), sz(6000, 4000)),
    ]
    only = set(sys.argv[3:])
    for i, (name, ext, make, (w, h)) in enumerate(jobs):
        if only and name not in only:
            continue
        make(np.random.default_rng([14, i]), w, h).save(f"{out}/{name}.{ext}")
        print(f"{out}/{name}.{ext}")


if __name__ == "__main__":
    main()
