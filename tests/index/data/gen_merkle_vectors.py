#!/usr/bin/python3
"""Writes merkle_vectors.json: branches and roots of small merkle trees.

An independent reference for the merkle code: it uses only hashlib, and
builds every tree the plain recursive way (no in-place levels). Leaves are
sha256(b"leaf" + i) for i in 0..n-1, hex in internal byte order. For each
tree size 1..20 (and a few larger sizes) every leaf index gets its branch.

Run: /usr/bin/python3 gen_merkle_vectors.py > merkle_vectors.json
"""
import hashlib
import json


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def root_of(level):
    if len(level) == 1:
        return level[0]
    if len(level) % 2:
        level = level + [level[-1]]
    return root_of([dsha(level[i] + level[i + 1]) for i in range(0, len(level), 2)])


def branch_of(level, index):
    branch = []
    while len(level) > 1:
        if len(level) % 2:
            level = level + [level[-1]]
        sib = index + 1 if index % 2 == 0 else index - 1
        branch.append(level[sib])
        level = [dsha(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
        index //= 2
    return branch


def main():
    trees = []
    for n in list(range(1, 21)) + [31, 32, 33, 100]:
        leaves = [hashlib.sha256(b"leaf" + i.to_bytes(4, "little")).digest() for i in range(n)]
        root = root_of(leaves)
        indexes = range(n) if n <= 33 else [0, 1, 50, 98, 99]
        trees.append({
            "leaves": [x.hex() for x in leaves],
            "root": root.hex(),
            "branches": {str(i): [x.hex() for x in branch_of(leaves, i)] for i in indexes},
        })
    print(json.dumps({"trees": trees}, indent=0))


if __name__ == "__main__":
    main()
