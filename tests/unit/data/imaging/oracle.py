#!/usr/bin/env python3
"""Independent image tool for the imaging tests.

make DIR      writes fixtures NAME.EXT with NAME.rgba beside each (the pixels the tool sees)
read IN OUT   decodes IN and writes its pixels to OUT
A .rgba file is the width and height as 32-bit little-endian words, then R, G, B, A bytes.
"""
import random
import struct
import sys

from PIL import Image


def dump(img, path):
    rgba = img.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack("<II", *rgba.size))
        f.write(rgba.tobytes())


def noise(mode, size, seed):
    rnd = random.Random(seed)
    bands = len(Image.new(mode, (1, 1)).getbands())
    data = bytes(rnd.randrange(256) for _ in range(size[0] * size[1] * bands))
    return Image.frombytes(mode, size, data)


def gradient(size):
    w, h = size
    img = Image.new("RGB", size)
    img.putdata([(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 4 % 256)
                 for y in range(h) for x in range(w)])
    return img


def palette(size, colours, seed, transparent=None):
    rnd = random.Random(seed)
    img = Image.new("P", size)
    img.putpalette([rnd.randrange(256) for _ in range(colours * 3)])
    img.putdata([rnd.randrange(colours) for _ in range(size[0] * size[1])])
    if transparent is not None:
        img.info["transparency"] = transparent
    return img


def make(folder):
    cases = [
        ("png-rgba", "png", noise("RGBA", (37, 23), 1), {}),
        ("png-rgb", "png", gradient((40, 9)), {}),
        ("png-grey", "png", noise("L", (17, 5), 2), {}),
        ("png-grey-alpha", "png", noise("LA", (9, 9), 3), {}),
        ("png-palette", "png", palette((21, 13), 16, 4, transparent=3), {"transparency": 3}),
        ("png-2bit", "png", palette((13, 7), 4, 5), {"bits": 2}),
        ("jpeg-rgb", "jpg", gradient((48, 33)), {"quality": 95}),
        ("jpeg-grey", "jpg", gradient((16, 16)).convert("L"), {"quality": 95}),
        ("jpeg-progressive", "jpg", gradient((40, 24)), {"quality": 90, "progressive": True}),
        ("gif-palette", "gif", palette((31, 17), 64, 6, transparent=5), {"transparency": 5}),
        ("gif-interlaced", "gif", palette((20, 19), 200, 7), {"interlace": True}),
        ("tiff-rgb", "tif", gradient((25, 12)), {}),
        ("tiff-rgba-lzw", "tif", noise("RGBA", (19, 11), 8), {"compression": "tiff_lzw"}),
        ("tiff-rgb-deflate", "tif", noise("RGB", (19, 11), 9), {"compression": "tiff_adobe_deflate"}),
        ("tiff-grey", "tif", noise("L", (7, 30), 10), {}),
        ("tiff-palette", "tif", palette((11, 6), 16, 11), {}),
        ("tiff-bilevel", "tif", noise("L", (21, 4), 12).convert("1"), {}),
        ("bmp-rgb", "bmp", noise("RGB", (23, 7), 13), {}),
        ("bmp-palette", "bmp", palette((9, 10), 200, 14), {}),
        ("bmp-16-colours", "bmp", palette((9, 4), 16, 15), {"bits": 4}),
        ("bmp-bilevel", "bmp", noise("L", (35, 3), 16).convert("1"), {}),
    ]
    for name, ext, img, options in cases:
        path = f"{folder}/{name}.{ext}"
        img.save(path, **options)
        dump(Image.open(path), f"{folder}/{name}.rgba")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        dump(Image.open(sys.argv[2]), sys.argv[3])
