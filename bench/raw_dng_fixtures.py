#!/usr/bin/python3
"""Writes the 24 MP mosaics of the RAW benchmark and times the reference
decoders in Python: tifffile for the uncompressed DNG, zlib with numpy for the
deflate tiles. The lossless-JPEG reference (dcmdjpeg) is timed by the bench.

usage: raw_dng_fixtures.py OUTPUT_DIR   (prints "reference <name> <seconds>")
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np
import tifffile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "libs", "raw", "tests", "fixtures"))
OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
W, H, T = 6000, 4000, 256
rng = np.random.default_rng(7)
y, x = np.mgrid[0:H, 0:W]
mosaic = ((x * 3 + y * 5) % 16384 + rng.integers(0, 512, size=(H, W))).astype(np.uint16) % 16384
TAGS = [(50706, 1, 4, (1, 4, 0, 0), True), (271, 2, 0, "Ambrisa", True), (272, 2, 0, "Bench", True),
        (33421, 3, 2, (2, 2), True), (33422, 1, 4, (0, 1, 1, 2), True)]


def tiles(a):
    across, down = -(-W // T), -(-H // T)
    padded = np.pad(a, ((0, down * T - H), (0, across * T - W)), mode="edge")
    for ty in range(down):
        for tx in range(across):
            yield padded[ty * T:(ty + 1) * T, tx * T:(tx + 1) * T]


def write(path, chunks, dtype, compression, tile=None, predictor=None):
    tags = list(TAGS) + ([(318, 3, 1, predictor, True)] if predictor else [])
    kwargs = dict(shape=(H, W), dtype=dtype, photometric=32803, compression=1 if compression == 1 else 8,
                  extratags=tags, metadata=None, subfiletype=0)
    if tile:
        kwargs["tile"] = (tile, tile)
    else:
        kwargs["rowsperstrip"] = 256
    tifffile.imwrite(path, iter(chunks), **kwargs)
    if compression not in (1, 8):
        with tifffile.TiffFile(path, mode="r+b") as tif:
            tif.pages[0].tags["Compression"].overwrite(compression)
    if predictor:
        with tifffile.TiffFile(path) as tif:
            offset = tif.pages[0].tags[318].offset
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(struct.pack("<H", 317))


# Uncompressed 16-bit strips.
uncompressed = os.path.join(OUT, "bench-uncompressed.dng")
write(uncompressed, [mosaic[r:r + 256].astype("<u2").tobytes() for r in range(0, H, 256)], "uint16", 1)

# Deflate tiles of 16-bit floats with the floating-point predictor.
floats = (mosaic / 16384.0).astype(np.float16)


def deflate_tile(tile):
    planes = tile.astype(">f2").view(np.uint8).reshape(T, T, 2).transpose(0, 2, 1).reshape(T, 2 * T)
    diff = planes.copy()
    diff[:, 1:] = planes[:, 1:] - planes[:, :-1]
    return zlib.compress(diff.tobytes(), 6)


deflate = os.path.join(OUT, "bench-deflate.dng")
deflate_tiles = [deflate_tile(t) for t in tiles(floats)]
write(deflate, deflate_tiles, "float16", 8, tile=T, predictor=3)

# Lossless JPEG tiles from dcmcjpeg, and one whole-image DICOM for dcmdjpeg.
import encoders as lib  # noqa: E402

work = tempfile.mkdtemp(prefix="raw-bench-")
ljpeg = os.path.join(OUT, "bench-ljpeg.dng")
import concurrent.futures  # noqa: E402

with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
    ljpeg_tiles = list(pool.map(lambda t: lib.ljpeg(t, 14, 1, work), list(tiles(mosaic))))
write(ljpeg, ljpeg_tiles, "uint16", 7, tile=T)
with tifffile.TiffFile(ljpeg, mode="r+b") as tif:
    tif.pages[0].tags["BitsPerSample"].overwrite(14)
whole = os.path.join(OUT, "bench-ljpeg.dcm")
with open(os.path.join(work, "whole.dcm"), "wb") as f:
    f.write(lib.dicom_file(mosaic, 14, 1))
subprocess.run(["dcmcjpeg", "+el", "+sv", "1", os.path.join(work, "whole.dcm"), whole], check=True)

# Reference timings, best of three.
def best(f):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


print("reference uncompressed", best(lambda: tifffile.imread(uncompressed)))


def python_deflate():
    out = np.empty((H // T + 1, W // T + 1, T, T), np.float16)
    for i, data in enumerate(deflate_tiles):
        planes = np.frombuffer(zlib.decompress(data), np.uint8).reshape(T, 2 * T)
        planes = np.cumsum(planes, axis=1, dtype=np.uint8)
        out.reshape(-1, T, T)[i] = planes.reshape(T, 2, T).transpose(0, 2, 1).copy().view(">f2").reshape(T, T)
    return out


print("reference deflate", best(python_deflate))
