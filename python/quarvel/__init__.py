"""Ternary conversion, packaging and runtime for Qwen 3.5/3.6 language models.

The native core lives in :mod:`quarvel._quarvel`; this package re-exports its public names.
"""

from . import _shared_libraries

_shared_libraries.load()

from . import _quarvel  # noqa: E402
from ._quarvel import *  # noqa: F401,F403

__all__ = [name for name in dir(_quarvel) if not name.startswith("_")]
__version__ = "0.1.0"
