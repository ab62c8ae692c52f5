"""Tests marked `address_limit` lower the process's address-space limit,
which a build with AddressSanitizer (whose shadow memory reserves terabytes)
cannot run under: `make sanitize` sets QUOREL_SANITIZED and they skip."""
import os

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "address_limit: lowers RLIMIT_AS (skipped under AddressSanitizer)")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("QUOREL_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="sets an address-space limit, which AddressSanitizer cannot run under")
    for item in items:
        if "address_limit" in item.keywords:
            item.add_marker(skip)
