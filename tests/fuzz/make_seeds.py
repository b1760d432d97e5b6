#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/seed-*.

Seeds are small, valid-looking inputs from which libFuzzer starts: a few camera scripts and
raw streams for the parser, well-formed frame files of every format, camera descriptions,
and camera replies. Run again after changing a target's input layout."""
import os
import struct
import sys
import zlib

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def cksum(b):
    s1 = s2 = 0
    for x in b:
        s1 = (s1 + x) % 255
        s2 = (s2 + s1) % 255
    return s2 << 8 | s1


def header(idx, length, fs, fr, start):
    h = bytearray(36)
    struct.pack_into("<HHIIHHHH", h, 0, 0x98FB, idx, length, fs, fr, 0, 4, 2)
    h[32] = 1 if start else 0
    struct.pack_into("<H", h, 34, cksum(h[:34]))
    return bytes(h)


# Stream parser, camera scripts: mode 1, capacity, frame size, chunking, first indices, ops.
CHUNK, DROP, BADCK, SKIP, DAMAGE, FOREIGN, JUMP, FEED, FETCH, PEEK, RESET = (
    0, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15)


def camera(cap, fs, chunking, extra, ops):
    return bytes([1, cap]) + struct.pack("<H", fs - 8) + bytes([chunking]) + extra + \
        struct.pack("<HH", 100, 7) + bytes(ops)


feed = [FEED, 0xFF, 0x0F]  # up to 4096 bytes
fetch1 = [FETCH, 0, 1]       # one frame into a frame-sized buffer
put("stream", "clean", camera(4, 300, 0, b"", ([CHUNK] * 3 + feed + fetch1) * 4))
put("stream", "chunks", camera(4, 300, 3, bytes([1]), ([CHUNK] * 4 + feed + fetch1) * 3))
put("stream", "faults", camera(3, 200, 3, bytes([2]),
                               [CHUNK, CHUNK, DROP, CHUNK, CHUNK, BADCK, CHUNK, CHUNK, SKIP,
                                CHUNK, FOREIGN, 4, 1, 2, 3, 0xFB, CHUNK, CHUNK, DAMAGE, 10,
                                CHUNK, CHUNK, CHUNK] + feed + fetch1 + [PEEK, 3, 0x12] + feed))
put("stream", "multi", camera(5, 64, 2, bytes([1]),
                              [CHUNK, CHUNK, BADCK, CHUNK, CHUNK] + feed + [FETCH, 3, 2] +
                              [RESET, CHUNK, CHUNK] + feed + fetch1))
put("stream", "jump", camera(4, 100, 0, b"", [CHUNK, JUMP, 0xF4, 0x01, CHUNK] + feed + fetch1))
# Raw streams: mode 0, capacity, then feeds of the bytes that follow.
raw = header(1, 40, 40, 5, True) + bytes(range(40)) + header(2, 40, 40, 6, True) + bytes(40)
put("stream", "raw", bytes([0, 4, 199, 0]) + raw + bytes([210, 0, 1]))
put("stream", "raw-split", bytes([0, 2, 20, 0]) + raw[:21] + bytes([60, 0]) + raw[21:] +
    bytes([200, 1, 1, 220, 0, 0]))

# Frame files: first byte (bit 0 gray, bit 1 a 320 x 240 buffer), buffer size, the file.
for fmt, size, gray in (("F32", 4, 0), ("U32", 4, 0), ("U16", 2, 0), ("U8", 1, 1),
                        ("U16", 2, 1)):
    kind = "YV_GRAY" if gray else "YV_DIST"
    body = ("%s,%s,4,2\n" % (kind, fmt)).encode() + bytes(range(8 * size)) * 2
    put("frame_file", "%s-%s" % (kind.lower(), fmt.lower()), bytes([gray]) +
        struct.pack("<H", 16) + body)
put("frame_file", "short", b"\x00\x10\x00YV_DIST,F32,320,240\n\x00\x00")

# Camera descriptions.
for i, d in enumerate(["YV-T0-320", "YV-T0-320,bus=1,port=2,fps=0,chunk=1000",
                       "YV-E1-660,wafer=3,chip=9,version=2,serial=0a1b2c",
                       "YV-E2-635,width=160,height=60,format=5,speed=full,iface0busy=1",
                       "YV-T0-320,distance=1.5,amplitude=0.5,tiltx=0.001,tilty=-0.002,vendor=x"]):
    put("vcam_config", str(i), d.encode())

# Camera replies: first byte picks the kind (see fuzz_replies.cpp).
status_done = bytes([0x00, 0xC2, 0x00]) + bytes(60)
status_fail = bytes([0xFF, 0xC0, 0x03]) + b"sensor not ready" + bytes(44)
put("replies", "status-done", bytes([0, 0xC2, 0, 0]) + status_done)
put("replies", "status-failed", bytes([0, 0xC0, 3, 0]) + status_fail)
put("replies", "status-busy", bytes([0, 0xC2, 4, 0]) + bytes([0xFE, 0xC2, 4]) + bytes(60))
param = bytes([3, 17]) + b"YV-T0-320\x00" + bytes(8)
put("replies", "params", bytes([1, 3]) + param + bytes([2, 5]) + b"yvtof" + bytes(13) +
    bytes([5, 8]) + bytes(range(1, 9)) + bytes(10))
put("replies", "registers", bytes([2, 16]) + bytes(range(64)))
# epc calibration files and "./config.txt": first byte picks the reader (bit 4: the set).
put("epc_files", "param", bytes([0]) + struct.pack("<iid", 120, 2500, 29.5))
put("epc_files", "drnu", bytes([1]) + b"".join(b"%d %d\n" % (i, -i) for i in range(40)))
put("epc_files", "distances", bytes([2 | 16]) + bytes(range(256)) * 8)
put("epc_files", "gain-offset", bytes([3]) + b"".join(b"1.0%d 0.%d\n" % (i, i) for i in range(30)))
put("epc_files", "config", bytes([4]) + b"12\n1\n0\n700\n2\n1\n50\n")
put("epc_files", "names", bytes([5]) + struct.pack("<HH", 65535, 9))
# Calibration bundle: bit 0 of the first byte picks the header check (1) or the unpacking (0).
def zip_of(entries):
    import io
    import zipfile
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as f:
        for name, data in entries:
            f.writestr(name, data)
    return b.getvalue()


def bundle_header(archive):
    h = bytearray(17)
    h[0], h[2] = 1, 1
    struct.pack_into("<I", h, 11, len(archive))
    return bytes(h)


good = zip_of([("calib_and_param.bin", bytes(range(16)) + b"\x10\x27" * 64)])
put("bundle", "zip-good", b"\x00" + good)
put("bundle", "zip-two", b"\x00" + zip_of([("a.bin", b"x" * 100), ("sub/b.bin", b"y" * 50)]))
put("bundle", "zip-escape",
    b"\x00" + zip_of([("../evil.bin", b"e"), ("/abs.bin", b"a"), ("ok.bin", b"o")]))
put("bundle", "zip-backslash", b"\x00" + zip_of([("..\\\\evil.bin", b"e")]))
put("bundle", "bundle-good", b"\x01" + bundle_header(good) + good)
put("bundle", "bundle-short", b"\x01" + bundle_header(good)[:11])
put("bundle", "bundle-long", b"\x01" + bundle_header(good + b"x" * 100) + good)

# Session recordings (".yvr"): file header, identity, parameters, registers, timed stream
# bytes and the end record, each record with its CRC-32.
def yvr_record(kind, payload):
    return struct.pack("<III", kind, len(payload), zlib.crc32(payload) & 0xFFFFFFFF) + payload


def yvr(product, stream, frames, pieces=2, extra=b"", end=True):
    ident = product.ljust(32, b"\0") + b"yvtof".ljust(32, b"\0") + b"abc".ljust(32, b"\0")
    ident += bytes([3, 1, 4, 3])
    out = b"YVTOFREC" + struct.pack("<II", 1, 0) + yvr_record(1, ident)
    out += yvr_record(2, bytes([0x31, 2, 0x20, 0x00]))
    out += yvr_record(3, bytes([2, 0, 0, 0]) + struct.pack("<II", 0x40, 2) + struct.pack("<II", 1, 2))
    step = max(1, (len(stream) + pieces - 1) // pieces)
    for i, at in enumerate(range(0, len(stream), step)):
        out += yvr_record(4, struct.pack("<Q", 1000 * i) + stream[at:at + step])
    out += extra
    if end:
        out += yvr_record(5, struct.pack("<QQI", len(stream), 0, frames))
    return out


t0_stream = b"".join(header(200 + f, 64, 64, f, True) + bytes((f * 7 + i) % 251 for i in range(64))
                     for f in range(1, 4))
put("recording", "t0-three-frames", yvr(b"YV-T0-320", t0_stream, 3))
put("recording", "t0-one-piece", yvr(b"YV-T0-320", t0_stream, 3, pieces=1))
put("recording", "unknown-product", yvr(b"NOT-A-CAMERA", t0_stream, 3))
put("recording", "no-end", yvr(b"YV-T0-320", t0_stream, 3, end=False))
bad = bytearray(yvr(b"YV-T0-320", t0_stream, 3))
bad[len(bad) // 2] ^= 1
put("recording", "bad-crc", bytes(bad))
put("recording", "time-backwards", yvr(b"YV-T0-320", b"", 0,
                                       extra=yvr_record(4, struct.pack("<Q", 9) + b"ab") +
                                       yvr_record(4, struct.pack("<Q", 2) + b"cd")))

# epc working folder: files of a kind byte (0 config.txt, 1 distance images, 2 parameter
# record, 3 DRNU table, 4 FLIM table, 5 gray table; bit 4: the set), a 24-bit length, bytes.
def folder_file(kind, data):
    return bytes([kind]) + struct.pack("<I", len(data))[:3] + data


images = b"".join(struct.pack("<H", 1000 + (i * 13) % 2000) for i in range(320 * 240 * 3))
put("epc_folder", "config", folder_file(0, b"250.0\n0\n99\n200000\n25\n1.5\n1.7\n149896229.0\n"))
put("epc_folder", "images-and-param",
    folder_file(1 | 16, images) + folder_file(2 | 16, struct.pack("<iid", 120, 2500, 29.5)))
put("epc_folder", "short-images", folder_file(1, images[:1000]) + folder_file(2, b"\x01\x02"))
put("epc_folder", "tables",
    folder_file(3, b"".join(b"%d %d\n" % (i, -i) for i in range(40))) +
    folder_file(5, b"".join(b"1.0%d 0.%d\n" % (i, i) for i in range(30))) +
    folder_file(4, b"garbage\x00\xff\n"))
put("epc_folder", "fifo-and-folder",
    folder_file(0 | 0x20, b"") + folder_file(1 | 16 | 0x40, b"") + folder_file(5 | 0x20, b""))
put("epc_folder", "hostile-config", folder_file(0, b"-1e308\n2147483648\n-2147483648\nnan\ninf\n" * 3))

print("seeds written under", root)
