"""Writes the small MCAP fixture files of the record-layer tests with the `mcap`
writer package, and next to each the records that package's own reader reports
(top level, and inside every chunk), as JSON.

Run from this folder: python3 make_fixtures.py
"""

import io
import json
import random
import zlib
from pathlib import Path

import lz4.frame
import zstandard
from mcap.exceptions import EndOfFile
from mcap.records import Chunk
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer

HERE = Path(__file__).parent / "data"


def write_file(path, *, compression, chunk_size, use_chunking=True, enable_crcs=True, enable_data_crcs=False):
    rng = random.Random(7)
    with open(path, "wb") as f:
        w = Writer(
            f,
            chunk_size=chunk_size,
            compression=compression,
            use_chunking=use_chunking,
            enable_crcs=enable_crcs,
            enable_data_crcs=enable_data_crcs,
        )
        w.start(profile="ros2", library="fixture-writer \u00e9")
        s1 = w.register_schema("pkg/Point", "ros2msg", b"float64 x\nfloat64 y\n")
        s2 = w.register_schema("pkg/Empty", "jsonschema", b"")
        c1 = w.register_channel("/points", "cdr", s1, {"qos": "reliable", "a": "1"})
        c2 = w.register_channel("/json", "json", s2)
        c3 = w.register_channel("/no_schema", "json", 0)
        w.add_metadata("calibration", {"k1": "v1", "\u00e9": "x"})
        w.add_attachment(5, 6, "notes.txt", "text/plain", b"some attached bytes" * 3)
        for i in range(80):
            ch = (c1, c2, c3)[i % 3]
            payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 16, 40, 300])))
            w.add_message(ch, log_time=1000 + i * 10, data=payload, publish_time=999 + i * 10, sequence=i)
            if i == 40:
                w.add_attachment(50, 60, "empty.bin", "application/octet-stream", b"")
                w.add_metadata("empty", {})
        w.finish()


def norm(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
        return {"len": len(value), "crc": zlib.crc32(value)}
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode() if isinstance(kv[0], str) else kv[0])
        return [[k, v] for k, v in items]
    if isinstance(value, list):
        return [list(t) for t in value]
    return value


OPCODES = {
    "Header": 0x01, "Footer": 0x02, "Schema": 0x03, "Channel": 0x04, "Message": 0x05, "Chunk": 0x06,
    "MessageIndex": 0x07, "ChunkIndex": 0x08, "Attachment": 0x09, "AttachmentIndex": 0x0A, "Statistics": 0x0B,
    "Metadata": 0x0C, "MetadataIndex": 0x0D, "SummaryOffset": 0x0E, "DataEnd": 0x0F,
}


def describe(record):
    fields = {name: norm(value) for name, value in vars(record).items()}
    return {"op": OPCODES[type(record).__name__], "fields": fields}


def decompress(chunk):
    if chunk.compression == "zstd":
        return zstandard.ZstdDecompressor().decompress(chunk.data, max_output_size=chunk.uncompressed_size)
    if chunk.compression == "lz4":
        return lz4.frame.decompress(chunk.data)
    return chunk.data


def chunk_records(inner):
    # The stream reader expects a footer; a chunk simply ends.
    records = StreamReader(io.BytesIO(inner), skip_magic=True).records
    try:
        for record in records:
            yield record
    except EndOfFile:
        return


def expected_records(data):
    out = []
    for record in StreamReader(io.BytesIO(data), skip_magic=False, emit_chunks=True).records:
        if type(record).__name__ not in OPCODES:
            continue
        d = describe(record)
        if isinstance(record, Chunk):
            inner = decompress(record)
            d["inner"] = [describe(r) for r in chunk_records(inner)]
        out.append(d)
    return out


FILES = {
    "unchunked.mcap": dict(compression=CompressionType.NONE, chunk_size=1024, use_chunking=False),
    "none_256.mcap": dict(compression=CompressionType.NONE, chunk_size=256),
    "zstd_1024.mcap": dict(compression=CompressionType.ZSTD, chunk_size=1024, enable_data_crcs=True),
    "lz4_4096.mcap": dict(compression=CompressionType.LZ4, chunk_size=4096),
    "zstd_512_nocrc.mcap": dict(compression=CompressionType.ZSTD, chunk_size=512, enable_crcs=False),
}


def main():
    HERE.mkdir(exist_ok=True)
    expected = {}
    for name, options in FILES.items():
        write_file(HERE / name, **options)
        expected[name] = expected_records((HERE / name).read_bytes())
    (HERE / "expected_records.json").write_text(json.dumps(expected, indent=None, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
