#!/usr/bin/env python3
"""An independent reader of Delvix table files, written from the file layouts.

Usage:
  delvix_reader.py dump DIR              print every table of DIR as JSON
  delvix_reader.py watch DIR STOPFILE K  read DIR until STOPFILE exists; every
                                         snapshot of ostrand.actors must hold
                                         the keys K (comma separated); creates
                                         STOPFILE.ready after the first one
Checks each bucket's key hash with the system's libxxhash when present.
"""
import ctypes
import ctypes.util
import json
import mmap
import os
import struct
import sys

_xxh = None
for name in ("libxxhash.so.0", ctypes.util.find_library("xxhash")):
    if not name:
        continue
    try:
        _xxh = ctypes.CDLL(name)
        _xxh.XXH3_64bits_withSeed.restype = ctypes.c_uint64
        _xxh.XXH3_64bits_withSeed.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]
        break
    except OSError:
        _xxh = None


def xxh3(data, seed):
    return _xxh.XXH3_64bits_withSeed(data, len(data), seed) if _xxh else None


class Torn(Exception):
    """A read raced with the writer; read again."""


def read_value(buf, off, tag):
    if tag in (8, 9):
        (n,) = struct.unpack_from("<I", buf, off)
        raw = bytes(buf[off + 4: off + 4 + n])
        return raw.decode("utf-8") if tag == 8 else raw.hex()
    width = {1: 1, 2: 4, 4: 4, 7: 4, 3: 8, 5: 8, 6: 8}[tag]
    return int.from_bytes(buf[off: off + width], "little", signed=(tag == 3))


def read_hash(buf):
    magic, version = struct.unpack_from("<IH", buf, 0)
    if magic != 0x484D454D or version != 3:
        raise ValueError("not a MEMH v3 table")
    num_buckets, bucket_offset = struct.unpack_from("<II", buf, 16)
    arena_offset, arena_cap = struct.unpack_from("<II", buf, 72)
    (seed,) = struct.unpack_from("<Q", buf, 80)
    rows = {}
    for i in range(num_buckets):
        for _attempt in range(5):
            try:
                b = bucket_offset + 32 * i
                state = buf[b]
                if state not in (2, 3):
                    break
                tag = buf[b + 1]
                key_len, key_hash = struct.unpack_from("<IQ", buf, b + 4)
                (rec,) = struct.unpack_from("<I", buf, b + 16)
                inline = bytes(buf[b + 24: b + 32])
                if rec < arena_offset or rec + 28 > arena_offset + arena_cap:
                    raise Torn()
                rlen, bidx, rhash, _prev, kind, klen, vtag = struct.unpack_from("<IIQIHHI", buf, rec)
                if bidx != i or rhash != key_hash or klen != key_len:
                    raise Torn()
                key_bytes = bytes(buf[rec + 28: rec + 28 + klen])
                if buf[b] != state:
                    raise Torn()
                expect = xxh3(key_bytes, seed)
                if expect is not None and expect != key_hash:
                    raise ValueError("key hash mismatch for %r" % key_bytes)
                key = key_bytes.decode("utf-8")
                if state == 3:
                    value = read_value(inline, 0, tag)
                else:
                    if kind != 1:
                        raise Torn()
                    value = read_value(buf, rec + 28 + klen, vtag)
                rows[key] = value
                break
            except Torn:
                continue
    return rows


def read_ring(buf):
    magic, version = struct.unpack_from("<IH", buf, 0)
    if magic != 0x4D454D54 or version != 2:
        raise ValueError("not a TMEM v2 table")
    ncols, nchunks, chunk_size, data_offset, current = struct.unpack_from("<IIIII", buf, 16)
    cols = []
    for c in range(ncols):
        d = 64 + 64 * c
        (nlen,) = struct.unpack_from("<H", buf, d)
        name = bytes(buf[d + 2: d + 2 + nlen]).decode("utf-8")
        tag, _width = struct.unpack_from("<II", buf, d + 56)
        cols.append((name, tag))
    rows = []
    for k in range(nchunks):
        base = data_offset + k * chunk_size
        for _attempt in range(5):
            (gen1,) = struct.unpack_from("<Q", buf, base)
            used, nrows, state = struct.unpack_from("<III", buf, base + 8)
            if state == 0:
                break
            got, off = [], base + 24
            for _ in range(nrows):
                (length,) = struct.unpack_from("<I", buf, off)
                if off + 4 + length > base + chunk_size:
                    break
                pos, row = off + 4, {}
                for name, tag in cols:
                    row[name] = read_value(buf, pos, tag)
                    pos += 4 + struct.unpack_from("<I", buf, pos)[0] if tag in (8, 9) else \
                        {1: 1, 2: 4, 4: 4, 7: 4, 3: 8, 5: 8, 6: 8}[tag]
                got.append(row)
                off += 4 + length
            (gen2,) = struct.unpack_from("<Q", buf, base)
            if gen1 == gen2:
                rows.extend((gen1, r) for r in got)
                break
    rows.sort(key=lambda gr: (gr[0], gr[1].get("timestamp_us", 0)))
    return {"columns": [c[0] for c in cols], "rows": [r for _, r in rows]}


def read_table(path):
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        buf = mmap.mmap(f.fileno(), size, prot=mmap.PROT_READ)
    try:
        kind = bytes(buf[0:4])
        creator_pid, start_time = struct.unpack_from("<IQ", buf, 44)
        body = read_hash(buf) if kind == b"MEMH" else read_ring(buf)
        return {"kind": kind.decode(), "creator_pid": creator_pid, "creator_start_time": start_time, "data": body}
    finally:
        buf.close()


def dump(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        if name.startswith("."):
            continue
        out[name] = read_table(os.path.join(directory, name))
    return out


def main():
    if sys.argv[1] == "dump":
        print(json.dumps(dump(sys.argv[2]), sort_keys=True))
        return 0
    if sys.argv[1] == "watch":
        directory, stopfile, keys = sys.argv[2], sys.argv[3], sys.argv[4].split(",")
        snapshots, missing, errors, max_rows = 0, 0, [], 0
        while not os.path.exists(stopfile):
            try:
                tables = dump(directory)
                actors = tables["ostrand.actors"]["data"]
                for k in keys:
                    if k not in actors:
                        missing += 1
                for key, value in actors.items():
                    parts = value.split("|")
                    if len(parts) != 4 or len(parts[0]) != 32:
                        errors.append("bad row %r=%r" % (key, value))
                max_rows = max(max_rows, len(actors))
                if not tables["ostrand.members"]["data"]:
                    missing += 1
                snapshots += 1
                if snapshots == 1:
                    open(stopfile + ".ready", "w").close()
            except Exception as e:  # noqa: BLE001 - reported to the test
                errors.append(repr(e))
        print(json.dumps({"snapshots": snapshots, "missing": missing, "errors": errors[:5], "max_rows": max_rows}))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
