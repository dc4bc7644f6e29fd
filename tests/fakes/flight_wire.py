"""Protocol Buffers wire pieces of the Flight fakes: varints, length-delimited fields, FlightData."""


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def flight_data(header: bytes, body: bytes) -> bytes:
    # data_body is field 1000, after the header, as Flight writers put it.
    return field(2, header) + (field(1000, body) if body else b"")
