#!/usr/bin/env python3
"""Convert Qwen3.6-27B to ternary form with quarvel: the command over the road's modules in
qwen36_road/ (`--help` says what every stage and choice does)."""

from qwen36_road.cli import main

if __name__ == "__main__":
    main()
