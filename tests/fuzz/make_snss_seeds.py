#!/usr/bin/python3
"""Writes the hand-made seed files of SNSSParserFuzz into corpus/snss: one
small session file per edge case of the parser (the real Chromium session
file is a seed too; ctest passes it beside this folder)."""

import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "snss")
HEADER = b"SNSS\x03\x00\x00\x00"


def pad(b):
    return b + b"\x00" * (-len(b) % 4)


def s8(s):
    return pad(struct.pack("<I", len(s)) + s)


def s16(s):
    raw = s.encode("utf-16-le", "surrogatepass")
    return pad(struct.pack("<I", len(raw) // 2) + raw)


def cmd(cid, payload):
    return struct.pack("<HB", len(payload) + 1, cid) + payload


def nav(tab, index, url, title=""):
    body = struct.pack("<ii", tab, index) + s8(url) + s16(title) + struct.pack("<I", 0)
    return cmd(6, struct.pack("<I", len(body)) + body)


def window(w, t):
    return cmd(0, struct.pack("<ii", w, t))


def selected(t, i):
    return cmd(7, struct.pack("<ii", t, i))


def closed(t):
    return cmd(16, struct.pack("<iiq", t, 0, 1))


SEEDS = {
    "header-only": HEADER,
    "bad-magic": b"SNSX" + HEADER[4:] + nav(1, 0, b"https://a.example/"),
    "replaced-entry": HEADER + nav(7, 2, b"https://a.example/", "A") + nav(7, 2, b"https://b.example/", "B"),
    "highest-index": HEADER + nav(7, 0, b"https://a/0") + nav(7, 1, b"https://a/1") + nav(7, 2, b"https://a/2"),
    "selected-missing": HEADER + nav(7, 0, b"https://a/0") + selected(7, 5),
    "closed-first": HEADER + closed(7) + nav(7, 0, b"https://a/") + window(1, 7),
    "zero-size-middle": HEADER + nav(7, 0, b"https://a/") + b"\x00\x00" + nav(8, 0, b"https://b/"),
    "short-pickle": HEADER + cmd(6, struct.pack("<I", 20) + b"abcd") + nav(8, 0, b"https://b/"),
    "five-byte-url": HEADER + nav(7, 0, b"a:b/c", "Padded"),
    "surrogate-title": HEADER + window(3, 7) + nav(7, 0, b"https://a/", "x\ud800y \U0001F600"),
    "truncated": (HEADER + nav(7, 0, b"https://a/", "A") + nav(8, 0, b"https://b/"))[:-5],
    "bad-utf8-url": HEADER + nav(7, 0, b"https://\xc3\x28/"),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    sys.exit(0)
