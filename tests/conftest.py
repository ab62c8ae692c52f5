"""Tests marked `no_sanitizer` cannot run in a build with AddressSanitizer:
they lower the process's address-space limit (ASan's shadow memory reserves
terabytes), or fork while other threads allocate (ASan's allocator may stay
locked in the child). `make sanitize` sets QUOREL_SANITIZED and they skip."""
import os

import pytest

ADDRESS_LIMIT = "sets an address-space limit, below what AddressSanitizer reserves"
BUSY_FORK = "forks while threads allocate, which AddressSanitizer's allocator does not survive"


def pytest_configure(config):
    config.addinivalue_line("markers", "no_sanitizer(reason): skipped under AddressSanitizer")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("QUOREL_SANITIZED"):
        return
    for item in items:
        marker = item.get_closest_marker("no_sanitizer")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=marker.args[0]))
