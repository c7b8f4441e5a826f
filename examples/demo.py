"""A first look at quarvel: what this build is and what it can run."""

import quarvel
from quarvel import _quarvel


def main() -> None:
    print("quarvel", quarvel.__version__)
    print("build identity:", _quarvel.source_identity())
    print("compiled backends:", ", ".join(_quarvel.compiled_backends()))


if __name__ == "__main__":
    main()
