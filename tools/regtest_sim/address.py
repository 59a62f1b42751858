"""Regtest addresses (bcrt1 bech32/bech32m, base58 m/n and 2) to scripts and back."""

import hashlib

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
BECH = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
HRP = "bcrt"
P2PKH_VER, P2SH_VER = 111, 196


def _polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        b = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if ((b >> i) & 1) else 0
    return chk


def _hrp_expand(hrp):
    return [ord(x) >> 5 for x in hrp] + [0] + [ord(x) & 31 for x in hrp]


def _convertbits(data, frm, to, pad):
    acc, bits, out = 0, 0, []
    maxv = (1 << to) - 1
    for v in data:
        acc = (acc << frm) | v
        bits += frm
        while bits >= to:
            bits -= to
            out.append((acc >> bits) & maxv)
    if pad and bits:
        out.append((acc << (to - bits)) & maxv)
    elif not pad and (bits >= frm or ((acc << (to - bits)) & maxv)):
        raise ValueError("invalid padding")
    return out


def segwit_address(version, program, hrp=HRP):
    const = 1 if version == 0 else 0x2BC830A3
    data = [version] + _convertbits(program, 8, 5, True)
    poly = _polymod(_hrp_expand(hrp) + data + [0] * 6) ^ const
    checksum = [(poly >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(BECH[d] for d in data + checksum)


def base58check(payload):
    data = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    n = int.from_bytes(data, "big")
    s = ""
    while n:
        n, r = divmod(n, 58)
        s = B58[r] + s
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + s


def address_to_script(addr):
    low = addr.lower()
    if low.startswith(HRP + "1"):
        data = [BECH.index(c) for c in low[len(HRP) + 1:]]
        poly = _polymod(_hrp_expand(HRP) + data)
        version = data[0]
        if poly != (1 if version == 0 else 0x2BC830A3):
            raise ValueError("bad checksum in %r" % addr)
        prog = bytes(_convertbits(data[1:-6], 5, 8, False))
        op = 0 if version == 0 else 0x50 + version
        return bytes([op, len(prog)]) + prog
    n = 0
    for c in addr:
        n = n * 58 + B58.index(c)
    raw = n.to_bytes(25, "big")
    payload, check = raw[:-4], raw[-4:]
    if hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4] != check:
        raise ValueError("bad checksum in %r" % addr)
    if payload[0] == P2PKH_VER:
        return b"\x76\xa9\x14" + payload[1:] + b"\x88\xac"
    if payload[0] == P2SH_VER:
        return b"\xa9\x14" + payload[1:] + b"\x87"
    raise ValueError("not a regtest address: %r" % addr)


def script_to_address(script):
    """The regtest address of a script, or None (P2PK, multisig, OP_RETURN, ...)."""
    s = script
    if len(s) == 25 and s[:3] == b"\x76\xa9\x14" and s[23:] == b"\x88\xac":
        return base58check(bytes([P2PKH_VER]) + s[3:23])
    if len(s) == 23 and s[:2] == b"\xa9\x14" and s[22] == 0x87:
        return base58check(bytes([P2SH_VER]) + s[2:22])
    if len(s) >= 4 and (s[0] == 0 or 0x51 <= s[0] <= 0x60) and s[1] == len(s) - 2 and 2 <= s[1] <= 40:
        version = 0 if s[0] == 0 else s[0] - 0x50
        if version == 0 and s[1] not in (20, 32):
            return None
        return segwit_address(version, s[2:])
    return None
