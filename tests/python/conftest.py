"""Puts the built extension modules on the import path (TRV_MODULE_DIR, else build/python)."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("TRV_MODULE_DIR", ROOT / "build" / "python")).resolve()
sys.path.insert(0, str(MODULE_DIR))
