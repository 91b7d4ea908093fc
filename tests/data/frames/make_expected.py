#!/usr/bin/env python3
"""Writes the expected frames of the animations that frames_cases.txt lists, once, from two
viewers' composed frames: Pillow's (seek) and ImageMagick's (convert -coalesce). Each case
names the viewers that agree on it; where both are named their frames must be equal. The
colours then go through the read's gamma curve, 255 * (v / 255)^1.5 rounded, and the frames
of a file are stored one below the other in one RGBA PNG, transparent pixels as 0,0,0,0.

Run from this folder: python3 make_expected.py (needs Pillow and ImageMagick's convert)."""
import os
import subprocess
import tempfile

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "conformance")
CURVE = [int(255 * (v / 255) ** 1.5 + 0.5) for v in range(256)]


def pillow_frames(path):
    image = Image.open(path)
    frames = []
    for i in range(image.n_frames):
        image.seek(i)
        frames.append(image.convert("RGBA").tobytes())
    return frames, image.size


def magick_frames(path):
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["convert", path, "-coalesce", "PNG32:" + os.path.join(folder, "f-%04d.png")],
                       check=True)
        names = sorted(os.listdir(folder))
        frames = [Image.open(os.path.join(folder, n)).convert("RGBA") for n in names]
        return [f.tobytes() for f in frames], frames[0].size


def shown(frame):
    """The frame through the curve, transparent pixels cleared."""
    out = bytearray(len(frame))
    for i in range(0, len(frame), 4):
        if frame[i + 3] == 0:
            continue
        out[i:i + 4] = bytes((CURVE[frame[i]], CURVE[frame[i + 1]], CURVE[frame[i + 2]], 255))
    return bytes(out)


def main():
    readers = {"pillow": pillow_frames, "magick": magick_frames}
    with open(os.path.join(HERE, "frames_cases.txt")) as cases:
        for line in cases:
            if not line.strip() or line.startswith("#"):
                continue
            key, viewers = line.split()[0], line.split()[1].split(",")
            results = [readers[v](os.path.join(CORPUS, key + ".gif")) for v in viewers]
            frames, size = results[0]
            for other, other_size in results[1:]:
                assert other_size == size and [shown(f) for f in other] == [shown(f) for f in frames], key
            stacked = b"".join(shown(f) for f in frames)
            sheet = Image.frombytes("RGBA", (size[0], size[1] * len(frames)), stacked)
            sheet.save(os.path.join(HERE, key.replace("/", "__") + ".png"), optimize=True)


if __name__ == "__main__":
    main()
