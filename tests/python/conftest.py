import pytest


@pytest.fixture(scope="session")
def native():
    from quarvel import _quarvel

    return _quarvel
