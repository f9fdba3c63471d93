#!/usr/bin/python3
"""Says whether a window shows in a screenshot: check_screenshot.py SHOT X Y W H CROP

Crops SHOT to the window's rectangle, saves the crop as CROP and prints "ok"
when it looks like a drawn dialog: a light face over most of it, with dark
text in a modest share of it, set apart from the empty screen around it.
Otherwise prints why not.
"""
import sys

from PIL import Image


def luma(rgb):
    r, g, b = rgb[:3]
    return (299 * r + 587 * g + 114 * b) // 1000


def main():
    shot_path, x, y, w, h, crop_path = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
    shot = Image.open(shot_path).convert("RGB")
    if w <= 0 or h <= 0 or x < 0 or y < 0 or x + w > shot.width or y + h > shot.height:
        print("window rectangle %d,%d %dx%d is not on the %dx%d screen" % (x, y, w, h, shot.width, shot.height))
        return
    window = shot.crop((x, y, x + w, y + h))
    window.save(crop_path)

    counts = window.getcolors(w * h)
    face_count, face = max(counts)
    area = w * h
    dark = sum(n for n, colour in counts if luma(colour) < luma(face) - 96)
    outside = [shot.getpixel((px, py)) for px, py in ((0, 0), (shot.width - 1, 0), (0, shot.height - 1),
                                                       (shot.width - 1, shot.height - 1))]
    problems = []
    if face_count < area // 2:
        problems.append("no colour covers half the window (the most common covers %d of %d pixels)" %
                        (face_count, area))
    if luma(face) < 128:
        problems.append("the window's face is dark (%s)" % (face,))
    if dark < 100:
        problems.append("only %d dark pixels: no text drawn" % dark)
    if dark > area * 2 // 5:
        problems.append("%d of %d pixels are dark: not a dialog face with text" % (dark, area))
    if all(colour == face for colour in outside):
        problems.append("the screen around the window has the window's colour")
    print("ok" if not problems else "; ".join(problems))


if __name__ == "__main__":
    main()
