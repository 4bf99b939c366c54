"""Damaged files: each fails with its CodecError code, text and context, never a
crash; batches returned before the failure stay valid."""
import struct

import pytest

import trelvik
from mcap_files import (LOG_TIME, Source, build_file, channel_record, message_record, read_all, record, ros2_file,
                        schema_record)

SCHEMA = schema_record(1, "t/A", "ros2msg", b"int32 x\n")
CHANNEL = channel_record(1, 1, "/t", "cdr")
OTHER = channel_record(2, 1, "/u", "cdr")


def payload(i):
    return b"\0\1\0\0" + struct.pack("<i", i)


def chunks(n_chunks=3, per_chunk=10):
    return [[SCHEMA, CHANNEL] + [message_record(1, k, 100 * k, payload(k))
                                 for k in range(c * per_chunk, (c + 1) * per_chunk)]
            for c in range(n_chunks)]


def make(chunk_list=None, **patches):
    return build_file(chunks() if chunk_list is None else chunk_list, [SCHEMA], [CHANNEL, OTHER], **patches)


def test_built_files_read_back():
    table, cursor, _ = read_all(make(), channel=trelvik.ChannelId(1))
    assert table["x"].to_pylist() == list(range(30))
    assert len(cursor.chunk_ranges) == 3


def failure(data, **kwargs):
    """The CodecError of reading `data` to the end, and the rows returned before it."""
    kwargs.setdefault("timestamp", LOG_TIME)
    kwargs.setdefault("channel", trelvik.ChannelId(1))
    kwargs.setdefault("limits", trelvik.DecodeLimits(max_batch_rows=4))
    cursor = trelvik.open_mcap_file(Source(data), len(data), **kwargs)
    batches = []
    with pytest.raises(trelvik.CodecError) as info:
        for batch in cursor:
            batches.append(batch)
    with pytest.raises(trelvik.CodecError) as again:
        next(cursor)
    assert str(again.value) == "invalid_state: the cursor failed; start a new cursor to read again"
    for batch in batches:
        batch.validate(full=True)
    return info.value, [x for b in batches for x in b.column("_row").to_pylist()]


def with_chunk(i, records):
    """The default chunks with chunk `i` replaced by `records`."""
    c = chunks()
    c[i] = records
    return c


def test_foreign_record_inside_a_chunk():
    attachment = record(0x09, struct.pack("<QQ", 0, 0) + b"\0" * 16 + struct.pack("<I", 0))
    error, rows = failure(make(with_chunk(1, chunks()[1][:4] + [attachment] + chunks()[1][4:])))
    assert error.code == "corrupt_input" and error.chunk_ordinal == 1
    assert str(error).endswith("a record with opcode 0x09 is not valid inside a chunk")
    assert rows == list(range(8))  # the full batches of chunk 0 came first and stay valid


@pytest.mark.parametrize("changed, code, text", [
    (channel_record(1, 1, "/other", "cdr"), "corrupt_input",
     'a chunk declares the channel on schema 1 with topic "/other", which differs from the summary\'s schema 1 '
     'and topic "/t"'),
    (channel_record(1, 1, "/t", "json"), "unsupported_encoding",
     'a chunk declares the channel\'s message encoding "json", which differs from the summary\'s "cdr"'),
    (schema_record(1, "t/A", "ros2msg", b"int64 x\n"), "corrupt_input",
     'a chunk declares schema "t/A" with encoding "ros2msg", which differs from the schema the summary declares '
     'for the selected channel'),
])
def test_channel_or_schema_that_changes_inside_a_chunk(changed, code, text):
    c = chunks()
    c[2] = c[2][:5] + [changed] + c[2][5:]
    error, rows = failure(make(c))
    assert error.code == code and error.chunk_ordinal == 2
    assert str(error).endswith(": " + text)
    assert rows == list(range(20))


def test_crc_mismatch():
    def lie(i, fields):
        if i == 1:
            fields["crc"] = 0x1234

    error, _ = failure(make(chunk_patch=lie))
    assert error.code == "corrupt_input" and error.chunk_ordinal == 1
    assert str(error).startswith("corrupt_input chunk 1: chunk CRC is 0x00001234, computed 0x")


def test_chunk_index_that_lies_about_sizes():
    data = make(index_patch=lambda i, x: x.update(uncompressed=x["uncompressed"] + 1) if i == 1 else None)
    error, rows = failure(data)
    assert error.code == "corrupt_input" and error.chunk_ordinal == 1 and error.file_offset is not None
    assert str(error).endswith("a chunk index describes different compression or sizes than its chunk record")
    assert rows == list(range(8))


def test_chunk_record_with_wrong_sizes():
    def lie(i, fields):
        if i == 0:
            fields["size"] += 8

    data = make(chunk_patch=lie, index_patch=lambda i, x: x.update(compressed=x["uncompressed"]) if i == 0 else None)
    error, _ = failure(data)
    assert error.code == "corrupt_input" and error.chunk_ordinal == 0
    assert "an uncompressed chunk declares" in str(error)


def test_chunk_index_range_that_overlaps_its_message_indexes_fails_at_open():
    data = make(index_patch=lambda i, x: x.update(length=x["length"] + 1) if i == 0 else None)
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.open_mcap_file(Source(data), len(data), timestamp=LOG_TIME, channel=trelvik.ChannelId(1))
    error = info.value
    assert error.code == "corrupt_input" and error.chunk_ordinal == 0 and error.channel_id == 1
    assert error.file_offset == data.index(b"\x06", 8)  # the Chunk record
    assert "outside the message index region" in str(error)


def test_more_messages_than_the_message_index_counts():
    def extra(i, fields):
        if i == 1:
            fields["records"] += message_record(1, 99, 1500, payload(99))
            fields["size"] = len(fields["records"])

    error, _ = failure(make(chunk_patch=extra))
    assert error.code == "corrupt_input" and error.chunk_ordinal == 1 and error.channel_id == 1
    assert str(error).endswith("chunk carries more messages on channel 1 than its message index accounts for")


def test_row_that_does_not_decode_names_its_row():
    c = chunks()
    c[1][2 + 3] = message_record(1, 13, 1300, b"\0\1\0\0\1")
    error, rows = failure(make(c))
    assert error.code == "corrupt_input"
    assert (error.row_number, error.chunk_ordinal, error.channel_id) == (13, 1, 1)
    assert rows == list(range(12))


def test_damaged_zstd_chunk():
    data = bytearray(ros2_file(100, chunk_size=2000))
    offset, length = trelvik.open_mcap_file(Source(bytes(data)), len(data), timestamp=LOG_TIME).chunk_ranges[1]
    data[offset + length // 2] ^= 0xFF
    error, _ = failure(bytes(data), channel=None)
    assert error.code == "corrupt_input" and error.chunk_ordinal == 1


@pytest.mark.parametrize("keep", [0.1, 0.5, 0.9, 0.999])
def test_truncated_files_fail_at_open(keep):
    data = ros2_file(100, chunk_size=2000)
    cut = data[:int(len(data) * keep)]
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.open_mcap_file(Source(cut), len(cut), timestamp=LOG_TIME)
    assert info.value.code in ("corrupt_input", "unsupported_mcap_layout")


def test_file_size_beyond_the_bytes_read_bytes_has():
    data = ros2_file(20)
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.open_mcap_file(Source(data), len(data) + 100, timestamp=LOG_TIME)
    assert info.value.code in ("corrupt_input", "input_answer_mismatch")
