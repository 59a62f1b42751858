"""A regtest node simulator for quarvex's end-to-end tests and benchmarks.

See tools/README.md for the API.
"""

from .api import Simulator, fixture_dir, serve_fixture
from .miner import Shape

__all__ = ["Simulator", "Shape", "fixture_dir", "serve_fixture"]
