"""Helpers of the benchmark scripts that run the real binary."""

import re
import socket
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tip_height(port):
    """The index's tip height from the monitoring port, or None."""
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5).read().decode()
    except OSError:
        return None
    m = re.search(r"^tip_height (\d+)", text, re.M)
    return int(m.group(1)) if m else None
