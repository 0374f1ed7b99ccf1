"""The client protocol of the local client: requests encoded, responses decoded.

Every request and every response is one binary WebSocket message; every length field is
8 bytes, unsigned, big-endian. Pure functions over bytes, no I/O.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Optional, Union

ADDRESS_BYTES = 96

# Request tags (client to local client).
SEND = 0x00
REPLY = 0x01
SELF_ADDRESS = 0x02

# Response tags (local client to client).
ERROR = 0x00
RECEIVED = 0x01
SELF_ADDRESS_RESPONSE = 0x02

_LENGTH = struct.Struct(">Q")


def encode_self_address() -> bytes:
    """The self-address request: one byte."""
    return bytes([SELF_ADDRESS])


def encode_send(recipient: bytes, data: bytes, surb: bool) -> bytes:
    """A send request: tag, reply-SURB flag, the 96-byte recipient, length, message."""
    if len(recipient) != ADDRESS_BYTES:
        raise ValueError(f"a recipient address is {ADDRESS_BYTES} bytes, not {len(recipient)}")
    return b"".join([bytes([SEND, 1 if surb else 0]), recipient, _LENGTH.pack(len(data)), data])


def encode_reply(surb: bytes, data: bytes) -> bytes:
    """A reply request: tag, the SURB's length and bytes, the message's length and bytes."""
    return b"".join([bytes([REPLY]), _LENGTH.pack(len(surb)), surb, _LENGTH.pack(len(data)), data])


@dataclass(frozen=True)
class SelfAddress:
    """The self-address response."""

    address: bytes


@dataclass(frozen=True)
class ErrorResponse:
    """An error response: the text runs to the end of the message."""

    text: str


@dataclass(frozen=True)
class ReceivedMessage:
    """A received message, with the reply SURB it carries (None when it carries none)."""

    data: bytes
    surb: Optional[bytes]


Response = Union[SelfAddress, ErrorResponse, ReceivedMessage]


class MalformedResponse(ValueError):
    """A response that is not one of the protocol's."""


def _length_at(message: bytes, offset: int, what: str) -> tuple[int, int]:
    if len(message) < offset + 8:
        raise MalformedResponse(f"received message ends inside its {what} length")
    (length,) = _LENGTH.unpack_from(message, offset)
    offset += 8
    if len(message) < offset + length:
        raise MalformedResponse(f"received message ends inside its {what}")
    return length, offset


def decode_response(message: bytes) -> Response:
    """Decodes one response message; raises MalformedResponse for anything else."""
    if not message:
        raise MalformedResponse("empty response")
    tag = message[0]
    if tag == SELF_ADDRESS_RESPONSE:
        if len(message) != 1 + ADDRESS_BYTES:
            raise MalformedResponse(f"self-address response of {len(message)} bytes")
        return SelfAddress(message[1:])
    if tag == ERROR:
        return ErrorResponse(message[1:].decode("utf-8", errors="replace"))
    if tag != RECEIVED:
        raise MalformedResponse(f"unknown response tag {tag}")
    if len(message) < 2 or message[1] not in (0, 1):
        raise MalformedResponse("received message without a valid SURB flag")
    offset = 2
    surb: Optional[bytes] = None
    if message[1] == 1:
        length, offset = _length_at(message, offset, "SURB")
        surb = message[offset:offset + length]
        offset += length
    length, offset = _length_at(message, offset, "message")
    if offset + length != len(message):
        raise MalformedResponse("trailing bytes after received message")
    return ReceivedMessage(message[offset:offset + length], surb)
