"""The node's raw block files: blk?????.dat records and the xor.dat key.

A file is a run of records (4 magic bytes, the block size as u32 LE, the
block). Every byte on disk is XORed with key[offset % 8] when a key exists.
The node pre-allocates each file in chunks of zeros (written as plain zeros,
not obfuscated) and cuts the file back to its used length when it moves on
to the next file.
"""

import os
import threading

from .codec import REGTEST_MAGIC, sha256d


def xor_bytes(data, key, offset):
    """XOR data with the 8-byte key, data starting at file offset."""
    if key is None or key == b"\0" * 8 or not data:
        return bytes(data)
    n = len(data)
    shift = offset % 8
    rot = key[shift:] + key[:shift]
    stream = (rot * (n // 8 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(n, "little")


def read_key(blocks_dir):
    path = os.path.join(blocks_dir, "xor.dat")
    try:
        with open(path, "rb") as f:
            key = f.read()
    except FileNotFoundError:
        return None
    if len(key) != 8:
        raise ValueError("xor.dat unexpected length: %d" % len(key))
    return key


def blk_name(i):
    return "blk%05d.dat" % i


class BlkWriter:
    """Appends block records to blk files, rolling over at max_file_size."""

    def __init__(self, blocks_dir, max_file_size=128 << 20, xor_key=None,
                 prealloc_chunk=16 << 20, magic=REGTEST_MAGIC, write_key_file=True):
        self.dir = blocks_dir
        self.max_file_size = max_file_size
        self.chunk = prealloc_chunk
        self.magic = magic
        self.lock = threading.Lock()
        os.makedirs(blocks_dir, exist_ok=True)
        # As the node does, an existing key is kept, and block files written
        # without a key stay without one.
        if os.path.exists(os.path.join(blocks_dir, "xor.dat")):
            xor_key = read_key(blocks_dir)
        elif self.has_blocks():
            xor_key = None
        elif xor_key is not None and write_key_file:
            with open(os.path.join(blocks_dir, "xor.dat"), "wb") as f:
                f.write(xor_key)
        self.key = xor_key
        self.file_index = 0
        self.pos = 0
        existing = sorted(n for n in os.listdir(blocks_dir)
                          if n.startswith("blk") and n.endswith(".dat"))
        if existing:
            self.file_index = len(existing) - 1
            self.pos = _used_length(os.path.join(blocks_dir, existing[-1]), xor_key, magic)
        self.held = []          # records written later, to put blocks out of order
        self.hold_count = 0

    def has_blocks(self):
        return any(n.startswith("blk") and n.endswith(".dat") for n in os.listdir(self.dir))

    def path(self, i=None):
        return os.path.join(self.dir, blk_name(self.file_index if i is None else i))

    def append(self, raw_block):
        """Write one record; returns (file path, data offset) or None when held back."""
        with self.lock:
            if self.hold_count > 0:
                self.hold_count -= 1
                self.held.append(raw_block)
                return None
            loc = self._write(raw_block)
            held, self.held = self.held, []
            for r in held:
                self._write(r)
            return loc

    def hold_next(self, n=1):
        """The next n blocks are written only after the block that follows them."""
        with self.lock:
            self.hold_count += n

    def flush_held(self):
        with self.lock:
            held, self.held = self.held, []
            for r in held:
                self._write(r)

    def _write(self, raw):
        rec = self.magic + len(raw).to_bytes(4, "little") + raw
        if self.pos > 0 and self.pos + len(rec) > self.max_file_size:
            self._finalize()
            self.file_index += 1
            self.pos = 0
        path = self.path()
        offset = self.pos
        mode = "r+b" if os.path.exists(path) else "wb"
        with open(path, mode) as f:
            f.seek(offset)
            f.write(xor_bytes(rec, self.key, offset))
            self.pos += len(rec)
            if self.chunk:
                want = -(-self.pos // self.chunk) * self.chunk
                f.seek(0, os.SEEK_END)
                have = f.tell()
                if have < want:
                    f.write(b"\0" * (want - have))
        return path, offset + 8

    def _finalize(self):
        path = self.path()
        if os.path.exists(path):
            os.truncate(path, self.pos)

    def close(self):
        self.flush_held()


def _used_length(path, key, magic):
    data = xor_bytes(open(path, "rb").read(), key, 0)
    p = 0
    while True:
        q = data.find(magic, p)
        if q < 0 or q + 8 > len(data):
            return p
        size = int.from_bytes(data[q + 4:q + 8], "little")
        if q + 8 + size > len(data):
            return p
        p = q + 8 + size


class Record:
    __slots__ = ("path", "offset", "size", "header", "hash")


def scan_dir(blocks_dir, magic=REGTEST_MAGIC):
    """Index every block record of a blocks directory, in file order.

    Reads each file once and keeps only offsets and headers; the blocks are
    read again from disk when they are asked for.
    """
    key = read_key(blocks_dir)
    names = sorted(n for n in os.listdir(blocks_dir)
                   if n.startswith("blk") and n.endswith(".dat"))
    records = []
    for name in names:
        path = os.path.join(blocks_dir, name)
        with open(path, "rb") as f:
            raw = f.read()
        records += _scan_file(path, raw, key, magic)
    return key, records


def _scan_file(path, raw, key, magic):
    """Records of one file. Follows the record chain, de-obfuscating only the
    8-byte record heads and the headers; after a gap (padding or damage) it
    de-obfuscates the rest of the file once and searches for the magic."""
    out = []
    n = len(raw)
    p = 0
    plain = None
    while p + 8 <= n:
        head = xor_bytes(raw[p:p + 8], key, p) if plain is None else plain[p:p + 8]
        if head[:4] != magic:
            if raw.count(0, p) == n - p:
                break          # the pre-allocated tail
            if plain is None:
                plain = xor_bytes(raw, key, 0)
            q = plain.find(magic, p + 1)
            if q < 0:
                break
            p = q
            continue
        size = int.from_bytes(head[4:8], "little")
        if size < 80 or p + 8 + size > n:
            if plain is None:
                plain = xor_bytes(raw, key, 0)
            q = plain.find(magic, p + 1)
            if q < 0:
                break
            p = q
            continue
        r = Record()
        r.path, r.offset, r.size = path, p + 8, size
        r.header = xor_bytes(raw[p + 8:p + 88], key, p + 8)
        r.hash = sha256d(r.header)
        out.append(r)
        p += 8 + size
    return out


def read_record(path, offset, size, key):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    return xor_bytes(data, key, offset)
