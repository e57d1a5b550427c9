"""Puts the built extension modules on the import path (TRV_MODULE_DIR, else build/python), and gives the
tests one way to treat a machine that lacks something they need (require)."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("TRV_MODULE_DIR", ROOT / "build" / "python")).resolve()
sys.path.insert(0, str(MODULE_DIR))


def requirements_mandatory():
    """Whether TRV_REQUIRE_ALL (set by CI) makes a missing requirement a failure: any value but unset,
    empty or "0" does."""
    return os.environ.get("TRV_REQUIRE_ALL", "") not in ("", "0")


def require(condition, reason):
    """Returns when condition holds; else ends the running test (or fixture) for a missing machine
    feature: a skip naming reason, or under TRV_REQUIRE_ALL a failure with the same text."""
    if condition:
        return
    if requirements_mandatory():
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)
