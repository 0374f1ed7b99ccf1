"""A test kit for clients of localclient, the mix network in a box.

    from localclient import Network

    with Network(endpoints=2, seed=7) as net:
        a, b = net.connect(1), net.connect(2)
        sent = a.send(net.endpoint(2), b"hello", surb=True)
        got = b.receive()
        assert got.message == sent

Network starts localclient on free ports and reads its events from the start; Client and
AsyncClient speak the protocol; Network.control steers the network; Network.stop() checks
the run's invariants. The pytest plugin (localclient.plugin) gives tests the fixture mixnet.
See docs/testkit.md.
"""

from .client import AsyncClient, Client, Received
from .control import Advanced, Control, Dropped
from .errors import (ControlError, LocalclientError, LocalclientWarning, NotReceived, ProtocolError,
                     RunError, SchemaError, StartError)
from .network import Network, find_program, supports
from .run_log import Endpoint, RunLog

__all__ = [
    "Advanced", "AsyncClient", "Client", "Control", "ControlError", "Dropped", "Endpoint",
    "LocalclientError", "LocalclientWarning", "Network", "NotReceived", "ProtocolError", "Received",
    "RunError", "RunLog", "SchemaError", "StartError", "find_program", "supports",
]
