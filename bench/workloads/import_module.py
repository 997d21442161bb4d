"""Cost of importing the engine's module in a fresh interpreter."""

import subprocess
import sys

NAME = "import_module"


def setup(engine):
    return None


def run(engine, state):
    subprocess.run([sys.executable, "-c", f"import {engine}"], check=True)
