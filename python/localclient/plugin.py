"""The pytest plugin: the fixture ``mixnet`` and the options --localclient, --localclient-keep.

``mixnet`` is a factory: ``net = mixnet(endpoints=3, loss=10, seed=7)`` starts a Network
(the same arguments, strict=True among them). Every network a test made is stopped and checked
when the test ends: a broken invariant fails the test, and so does what a suite's
``pytest_localclient_check(run)`` hook finds (see localclient.hooks). When a test fails, each
network's events, its message sequence chart (SVG) and its page (the viewer with the events
inside, HTML) are written to the test's own temporary folder, and the report names the files
(with --localclient-keep, for passing tests too).

Installed, the package registers the plugin (entry point group pytest11); from a checkout,
``-p localclient.plugin`` or ``pytest_plugins = ["localclient.plugin"]`` in a conftest.py.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Generator, Iterable, Optional

import pytest

from . import hooks
from .errors import LocalclientError
from .network import Network

_NETWORKS = pytest.StashKey[list[Network]]()
_FOLDER = pytest.StashKey[Path]()
_DONE = pytest.StashKey[bool]()


def pytest_configure(config: pytest.Config) -> None:
    # A relative $LOCALCLIENT means the program from where pytest started, whatever folder a
    # test moves to.
    program = os.environ.get("LOCALCLIENT")
    if program and os.sep in program:
        os.environ["LOCALCLIENT"] = os.path.abspath(program)


def pytest_addhooks(pluginmanager: pytest.PytestPluginManager) -> None:
    pluginmanager.add_hookspecs(hooks)


def _suite_check(config: pytest.Config) -> Callable[[Network], list[str]]:
    """The suite's pytest_localclient_check hooks, as one check of a network."""
    def check(network: Network) -> list[str]:
        try:
            found: list[Optional[Iterable[str]]] = config.hook.pytest_localclient_check(run=network)
        except AssertionError as error:
            return [f"pytest_localclient_check: {error or 'assertion failed'}"]
        return [str(text) for texts in found if texts for text in texts]
    return check


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("localclient", "the localclient test kit")
    group.addoption("--localclient", metavar="PATH", default=None,
                    help="the localclient program for mixnet (default: $LOCALCLIENT, else PATH)")
    group.addoption("--localclient-keep", action="store_true", default=False,
                    help="write the events and the chart of passing tests too")


Factory = Callable[..., Network]


@pytest.fixture
def mixnet(request: pytest.FixtureRequest, tmp_path: Path) -> Generator[Factory, None, None]:
    """A factory of networks: mixnet(endpoints=1, latency=None, loss=None, seed=None, ...)."""
    networks: list[Network] = []
    request.node.stash[_NETWORKS] = networks
    request.node.stash[_FOLDER] = tmp_path
    program: Optional[str] = request.config.getoption("--localclient")

    def make(*arguments: Any, **options: Any) -> Network:
        if program is not None:
            options.setdefault("program", program)
        # A test that needs what this localclient lacks (--control, --clock) is skipped.
        options.setdefault("missing", lambda why: pytest.skip(f"needs what the localclient lacks: {why}"))
        options["checks"] = [*options.get("checks", ()), _suite_check(request.config)]
        network = Network(*arguments, **options)
        networks.append(network)
        return network

    yield make
    # What the report hook did not stop (a test whose setup failed after mixnet, say).
    problems = _stop_all(networks)
    if problems and not request.node.stash.get(_DONE, False):
        pytest.fail("\n".join(problems), pytrace=False)


def _stop_all(networks: list[Network]) -> list[str]:
    problems: list[str] = []
    for number, network in enumerate(networks, 1):
        if network.stopped:
            continue
        try:
            network.stop()
        except LocalclientError as error:  # a broken invariant, or a package without its schema
            name = "the network" if len(networks) == 1 else f"network {number}"
            problems.append(f"{name} ({' '.join(network.arguments[1:])}): {error}")
    return problems


def _record(networks: list[Network], folder: Path, test: str, failure: str = "") -> list[str]:
    lines: list[str] = []
    for number, network in enumerate(networks, 1):
        stem = "localclient" if len(networks) == 1 else f"localclient-{number}"
        events = network.write_events(folder / f"{stem}.events.jsonl")
        picture = network.write_chart(folder / f"{stem}.svg", title=test, failure=failure)
        page = network.write_page(folder / f"{stem}.html", title=test)
        lines.append(f"events: {events}")
        lines.append(f"chart:  {picture}")
        lines.append(f"page:   {page}")
    return lines


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[Any, Any, None]:
    outcome = yield
    if call.when != "call":
        return
    networks = item.stash.get(_NETWORKS, None)
    if not networks:
        return
    report: pytest.TestReport = outcome.get_result()
    problems = _stop_all(networks)
    item.stash[_DONE] = True
    if problems and report.passed:
        report.outcome = "failed"
        report.longrepr = "\n".join(problems)
    elif problems:
        report.sections.append(("localclient: broken invariants", "\n".join(problems)))
    if report.failed or item.config.getoption("--localclient-keep"):
        failure = str(call.excinfo.value) if call.excinfo is not None else ""
        lines = _record(networks, item.stash[_FOLDER], item.nodeid, failure)
        report.sections.append(("localclient: the run", "\n".join(lines)))
