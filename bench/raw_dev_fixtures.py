#!/usr/bin/python3
"""Writes the 24 MP mosaic of the writer and development benchmark and times
tifffile writing it as a TIFF (the writer's reference).

usage: raw_dev_fixtures.py OUTPUT_DIR   (prints "reference <name> <seconds>")
Files: mosaic.raw (16-bit little-endian samples), mosaic.dcm (the same samples
in a DICOM file for dcmcjpeg), mosaic.pgm (for vips).
"""
import os
import sys
import time

import numpy as np
import tifffile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "libs", "raw", "tests", "fixtures"))
from encoders import dicom_file  # noqa: E402

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
W, H = 6000, 4000
rng = np.random.default_rng(11)
y, x = np.mgrid[0:H, 0:W]
mosaic = ((x * 3 + y * 5) % 16384 + rng.integers(0, 512, size=(H, W))).astype(np.uint16) % 16384

with open(os.path.join(OUT, "mosaic.raw"), "wb") as f:
    f.write(mosaic.astype("<u2").tobytes())
with open(os.path.join(OUT, "mosaic.dcm"), "wb") as f:
    f.write(dicom_file(mosaic, 16, 1))
with open(os.path.join(OUT, "mosaic.pgm"), "wb") as f:
    f.write(b"P5 %d %d 65535\n" % (W, H))
    f.write(mosaic.astype(">u2").tobytes())

best = 1e9
target = os.path.join(OUT, "tifffile.tif")
for _ in range(3):
    start = time.perf_counter()
    tifffile.imwrite(target, mosaic, photometric="minisblack", rowsperstrip=256)
    best = min(best, time.perf_counter() - start)
os.remove(target)
print("reference tifffile_write", best)
