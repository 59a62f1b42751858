#!/usr/bin/python3
"""Independent check of merkle proofs, using only hashlib.

Reads lines on standard input (hashes as hex in display order) and prints
"ok" or "bad: <reason>" for each:

  mb <merkleblock hex> <txid>
      parses the BIP 37 merkle block (80-byte header, u32 total, hashes,
      flag bytes), walks its partial merkle tree, and checks that the root
      equals the header's merkle root, that every hash and flag bit is
      used, and that the matched ids are exactly [txid].
  branch <leaf> <index> <root> [<hash> ...]
      folds the branch from the leaf at that index and compares the root.
"""
import hashlib
import sys


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def compact(data, pos):
    n = data[pos]
    if n < 0xfd:
        return n, pos + 1
    size = {0xfd: 2, 0xfe: 4, 0xff: 8}[n]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "little"), pos + 1 + size


def check(data, txid):
    header = data[:80]
    root = header[36:68]
    total = int.from_bytes(data[80:84], "little")
    n, pos = compact(data, 84)
    hashes = [data[pos + 32 * i:pos + 32 * (i + 1)] for i in range(n)]
    pos += 32 * n
    nbytes, pos = compact(data, pos)
    flag_bytes = data[pos:pos + nbytes]
    if pos + nbytes != len(data):
        return "trailing bytes"
    bits = [(flag_bytes[i // 8] >> (i % 8)) & 1 for i in range(8 * nbytes)]
    if total == 0:
        return "no transactions"
    height = 0
    while (total + (1 << height) - 1) >> height > 1:
        height += 1
    state = {"bit": 0, "hash": 0}
    matches = []

    def width(h):
        return (total + (1 << h) - 1) >> h

    def walk(h, p):
        if state["bit"] >= len(bits):
            raise ValueError("ran out of flag bits")
        flag = bits[state["bit"]]
        state["bit"] += 1
        if h == 0 or not flag:
            if state["hash"] >= len(hashes):
                raise ValueError("ran out of hashes")
            value = hashes[state["hash"]]
            state["hash"] += 1
            if h == 0 and flag:
                matches.append(value)
            return value
        left = walk(h - 1, p * 2)
        if p * 2 + 1 < width(h - 1):
            right = walk(h - 1, p * 2 + 1)
            if right == left:
                raise ValueError("duplicate subtree")
        else:
            right = left
        return dsha(left + right)

    try:
        got = walk(height, 0)
    except ValueError as e:
        return str(e)
    if got != root:
        return "root mismatch"
    if state["hash"] != len(hashes):
        return "unused hashes"
    if (state["bit"] + 7) // 8 != nbytes:
        return "unused flag bytes"
    want = bytes.fromhex(txid)[::-1]
    if matches != [want]:
        return "matches %s" % [m[::-1].hex() for m in matches]
    return None


def check_branch(leaf, index, root, branch):
    h = bytes.fromhex(leaf)[::-1]
    for sib in branch:
        s = bytes.fromhex(sib)[::-1]
        h = dsha(s + h) if index & 1 else dsha(h + s)
        index >>= 1
    if h != bytes.fromhex(root)[::-1]:
        return "root mismatch"
    return None


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "mb":
        problem = check(bytes.fromhex(parts[1]), parts[2])
    elif parts[0] == "branch":
        problem = check_branch(parts[1], int(parts[2]), parts[3], parts[4:])
    else:
        problem = "unknown line"
    print("ok" if problem is None else "bad: " + problem)
