"""A first look at tessel: what `make demo` runs."""

import tessel

print(f"tessel {tessel.__version__}")
