"""Differential mutation test of the IPC reader: streams written by pyarrow, damaged at random (bytes of bodies and
metadata, node lengths and null counts, buffer spans, batch lengths, variadic counts, compressed length prefixes,
dictionary flags, messages dropped or repeated), served one by one through the Flight fake and read in a child
process. Every batch we export must pass pyarrow's validate(full=True), apart from content that stays inside its
buffers and that pyarrow's own reader does not check either; where pyarrow's reader makes a valid batch of the
same stream, ours must equal it. A stream fails as one error item at most, and the child never crashes."""

import random
import re
import struct
import time

import pyarrow as pa
import pytest

from flight_support import FlightServer, raw_stream
from ipc_probe import Probe
from fakes.arrow_tables import batches_of, every_type_table, ipc_messages
from fakes.ipc_messages import DictionaryBatch, decode_message, encapsulate, encode_message

SEED = 20
STREAMS = 2000
TIME_LIMIT = 40.0  # seconds; the count is cut short beyond it (slow sanitizer builds)
MIN_STREAMS = 300

# What validate(full=True) may still find in an exported batch: content inside its buffers that pyarrow's own IPC
# reader leaves unchecked as well.
CONTENT_ONLY = re.compile("|".join([
    r"invalid UTF8",
    r"[Dd]ecimal.*precision|precision.*[Dd]ecimal|exceeds precision",
    r"date64|[Tt]ime.*(value|range)|out of (the )?(valid )?range.*time|(not|isn't) a multiple",
    r"[Vv]iew.*(prefix|inline|padding)|(prefix|inline|padding).*[Vv]iew",
    r"[Mm]ap.*key.*null",
    r"[Dd]ense union.*offset.*(decreas|order|monoton)|offset.*(decreas|monoton)",
]), re.I)


def base_streams() -> list:
    """(schema, messages) pairs: every type plain and compressed, dictionaries with nested values and deltas."""
    table = every_type_table(12)
    streams = [(table.schema, ipc_messages(batches_of(table, 5), table.schema, compression=c))
               for c in (None, "zstd", "lz4")]
    values = pa.array([{"l": [1, None], "s": "ab"}, None, {"l": [], "s": "a long enough string"}],
                      pa.struct([("l", pa.list_(pa.int32())), ("s", pa.string_view())]))
    schema = pa.schema([("d", pa.dictionary(pa.int16(), values.type)), ("i", pa.int64())])
    grown = pa.concat_arrays([values, values.slice(0, 2)])
    batches = [pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(idx, pa.int16()), v), pa.array([1] * 3)],
                               schema=schema)
               for idx, v in (([0, None, 2], values), ([3, 4, 1], grown))]
    streams.append((schema, ipc_messages(batches, schema, emit_dictionary_deltas=True)))
    return streams


def interesting(rng: random.Random, v: int) -> int:
    return rng.choice([0, 1, -1, v - 1, v + 1, 2 * v, v // 2, 7, 8, 64, 2**31 - 1, 2**31, 2**32, 2**62,
                       2**63 - 1, -2**63, rng.randrange(-2**63, 2**63)])


def clamp(v: int) -> int:
    return max(-2**63, min(2**63 - 1, v))


def mutate(rng: random.Random, messages: list) -> list:
    messages = list(messages)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        i = rng.randrange(len(messages))
        header, body = messages[i]
        kind = rng.choice(["body", "body", "header", "node", "node", "buffer", "buffer", "length", "variadic",
                           "prefix", "dictionary", "order"])
        if kind == "order":
            if rng.random() < 0.5 and len(messages) > 1:
                del messages[i]
            else:
                messages.insert(i, messages[i])
            continue
        if kind == "body" and body:
            data = bytearray(body)
            at = rng.randrange(len(data))
            data[at] = rng.choice([0, 0xFF, data[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
            messages[i] = (header, bytes(data))
            continue
        if kind == "header":
            data = bytearray(header)
            at = rng.randrange(len(data))
            data[at] = rng.choice([0, 0xFF, data[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
            messages[i] = (bytes(data), body)
            continue
        try:
            message, body_length, version = decode_message(header)
        except (struct.error, IndexError):
            continue  # a header damaged by an earlier mutation
        if message is None:
            continue
        batch = message.data if isinstance(message, DictionaryBatch) else message
        pairs = {"node": batch.nodes, "buffer": batch.buffers}.get(kind)
        if pairs:  # (length, null count) or (offset, length)
            k = rng.randrange(len(pairs))
            pair = list(pairs[k])
            f = rng.randrange(2)
            pair[f] = clamp(interesting(rng, pair[f]))
            pairs[k] = tuple(pair)
        elif kind == "length":
            batch.length = clamp(interesting(rng, batch.length))
        elif kind == "variadic" and batch.variadic_counts:
            k = rng.randrange(len(batch.variadic_counts))
            batch.variadic_counts[k] = clamp(interesting(rng, batch.variadic_counts[k]))
        elif kind == "prefix" and batch.compression is not None:
            spans = [s for s in batch.buffers if s[1] >= 8 and 0 <= s[0] and s[0] + s[1] <= len(body)]
            if spans:
                offset, _ = rng.choice(spans)
                declared = int.from_bytes(body[offset:offset + 8], "little", signed=True)
                data = bytearray(body)
                data[offset:offset + 8] = clamp(interesting(rng, declared)).to_bytes(8, "little", signed=True)
                body = bytes(data)
        elif kind == "dictionary" and isinstance(message, DictionaryBatch):
            if rng.random() < 0.5:
                message.is_delta = not message.is_delta
            else:
                message.id = clamp(interesting(rng, message.id))
        messages[i] = (encode_message(message, body_length, version), body)
    return messages


def test_mutated_streams_never_export_a_batch_that_misleads_the_consumer():
    rng = random.Random(SEED)
    bases = base_streams()
    server = FlightServer()
    probe = Probe()
    counts = {"streams": 0, "batches": 0, "errors": 0, "content_only": 0}
    try:
        started = time.monotonic()
        for n in range(STREAMS):
            if time.monotonic() - started > TIME_LIMIT:
                break
            schema, messages = bases[rng.randrange(len(bases))]
            mutated = mutate(rng, messages)
            query, ticket = f"m{n}", f"t{n}".encode()
            server.script(query, schema, [dict(tickets=[ticket])])
            server.ticket(ticket, raw_stream(mutated))
            answer = probe.flight(server.address, query, compare=encapsulate(mutated))
            where = f"stream {n} (seed {SEED}): {answer}"
            kinds = [k for k, _ in answer["items"]]
            assert "error" not in kinds[:-1], where
            for kind, value in answer["items"]:
                if kind == "error":
                    counts["errors"] += 1
                    continue
                counts["batches"] += 1
                assert value["invalid"] is None, where
                if value["invalid_full"] is not None:
                    assert CONTENT_ONLY.search(value["invalid_full"]), where
                    counts["content_only"] += 1
            assert answer["differs"] is None, where
            counts["streams"] += 1
    finally:
        probe.close()
        server.close()
    print(counts)
    assert counts["streams"] >= MIN_STREAMS, counts
    assert counts["errors"] > counts["streams"] // 10 and counts["batches"] > counts["streams"], counts
