import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.sim_passed = report.passed


@pytest.fixture(autouse=True)
def _remove_tmp_path_of_passed_test(request, tmp_path):
    """Every node directory holds a block file of 16 MiB; a passed test's
    directory is removed, a failed test's stays for a look."""
    yield
    if getattr(request.node, "sim_passed", False):
        shutil.rmtree(tmp_path, ignore_errors=True)
