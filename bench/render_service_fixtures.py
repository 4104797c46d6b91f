#!/usr/bin/python3
"""Writes the 24 MP sources of the render service benchmark: a JPEG through
the vips command and a 12-bit RGGB DNG through tifffile.

usage: render_service_fixtures.py OUTPUT_DIR
"""
import os
import subprocess
import sys

import numpy as np
import tifffile

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
W, H = 6000, 4000
y, x = np.mgrid[0:H, 0:W]
rng = np.random.default_rng(11)
if not os.path.exists(os.path.join(OUT, "photo.jpg")):
    rgb = np.stack([(x * 255 // W), (y * 255 // H), ((x + y) % 256)], axis=-1).astype(np.int32)
    rgb = np.clip(rgb + rng.integers(-12, 13, size=rgb.shape), 0, 255).astype(np.uint8)
    raw = os.path.join(OUT, "photo.rgb8")
    rgb.tofile(raw)
    subprocess.run(["vips", "rawload", raw, os.path.join(OUT, "photo.v"), str(W), str(H), "3"], check=True)
    subprocess.run(["vips", "copy", os.path.join(OUT, "photo.v"), os.path.join(OUT, "photo.jpg[Q=90]")], check=True)
    os.remove(raw)
    os.remove(os.path.join(OUT, "photo.v"))
if not os.path.exists(os.path.join(OUT, "photo.dng")):
    mosaic = ((x * 3 + y * 2) % 3000 + 500 + rng.integers(0, 64, size=(H, W))).astype(np.uint16)
    tags = [(50706, 1, 4, (1, 4, 0, 0), True), (271, 2, 0, "Ambrisa", True), (272, 2, 0, "Bench", True),
            (33421, 3, 2, (2, 2), True), (33422, 1, 4, (0, 1, 1, 2), True), (50714, 3, 1, 256, True),
            (50717, 3, 1, 4095, True)]
    tifffile.imwrite(os.path.join(OUT, "photo.dng"), mosaic, photometric=32803, subfiletype=0, extratags=tags,
                     metadata=None)
