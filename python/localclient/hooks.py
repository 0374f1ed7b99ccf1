"""The pytest hook a suite implements (pytest_localclient_check, in its conftest.py) to check
every run its tests make; pytest takes hooks by their pytest_ prefix."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, Optional

import pytest

if TYPE_CHECKING:
    from .network import Network


@pytest.hookspec  # type: ignore[misc]
def pytest_localclient_check(run: "Network") -> Optional[Iterable[str]]:
    """Checks one run of mixnet's once it has stopped: the texts of what it finds broken.

    run is the stopped Network (its events, log, arguments). Each text fails the test as a
    broken invariant does; so does an AssertionError the hook raises.
    """
