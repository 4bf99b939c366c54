"""Chunks whose index names no message index, as the mcap writer writes them
while its message indexes are off: such a chunk may hold any channel's
messages, so a file with one is refused at open, never read with that chunk's
rows missing. Checked against the mcap reader over random files that mix
chunks with and without message indexes."""
import io
import json
import random

import pytest

import trelvik
from mcap_files import LOG_TIME, Source, read_all  # skips where the mcap writers are missing
from mcap.reader import NonSeekingReader, make_reader  # noqa: E402
from mcap.writer import CompressionType, IndexType, Writer  # noqa: E402

SCHEMA = json.dumps({"type": "object", "properties": {"i": {"type": "integer"}}}).encode()
TOPICS = ("/a", "/b", "/c")
REFUSED_ALL = "the file's chunk indexes name no message index, so the messages of each channel cannot be counted"
REFUSED_CHUNK = ("the chunk index names no message index for this chunk, although other chunks have them, so the "
                 "messages it holds of each channel cannot be counted")


def mixed_file(chunks, *, statistics=True, compression=CompressionType.NONE, topics=TOPICS[:1]):
    """A file of one chunk per entry of `chunks`, each (indexed, messages)
    with messages (topic index, log time, i); the writer's message indexes
    are on or off as each chunk ends, as `indexed` says."""
    out = io.BytesIO()
    writer = Writer(out, compression=compression, use_statistics=statistics)
    writer.start()
    schema = writer.register_schema("Obj", "jsonschema", SCHEMA)
    channels = [writer.register_channel(topic, "json", schema) for topic in topics]
    for indexed, messages in chunks:
        for topic, log_time, i in messages:
            writer.add_message(channels[topic], log_time=log_time, publish_time=log_time,
                               data=json.dumps({"i": i}).encode())
        # The writer reads its index types as each chunk ends.
        assert hasattr(writer, "_Writer__index_types"), "the mcap writer keeps its index types elsewhere now"
        writer._Writer__index_types = IndexType.ALL if indexed else IndexType.ALL & ~IndexType.MESSAGE
        writer.flush()
    writer.finish()
    return out.getvalue()


def peer_rows(data, topic):
    """(log time, i) of each message on `topic`, in file order, by the mcap
    reader going through the records front to back."""
    return [(m.log_time, json.loads(m.data)["i"])
            for _, _, m in NonSeekingReader(io.BytesIO(data)).iter_messages(topics=[topic], log_time_order=False)]


def open_refused(data, **kwargs):
    kwargs.setdefault("timestamp", LOG_TIME)
    with pytest.raises(trelvik.CodecError) as info:
        trelvik.open_mcap_file(Source(data), len(data), **kwargs)
    return info.value


def chunk_offsets(data):
    return sorted(ci.chunk_start_offset for ci in make_reader(io.BytesIO(data)).get_summary().chunk_indexes)


# Three chunks of four messages each, rows 0-11; the middle chunk's index
# names no message index.
THREE = [(k != 1, [(0, 10 * i, i) for i in range(4 * k, 4 * k + 4)]) for k in range(3)]


@pytest.mark.parametrize("statistics", [True, False], ids=["statistics", "no-statistics"])
@pytest.mark.parametrize("request_", [{}, {"row_number_range": (0, 4)}, {"time_window": (0, 30)},
                                      {"channel": trelvik.TopicName("/a", schema_name="Obj")}],
                         ids=["all", "rows-of-chunk-0", "window-of-chunk-0", "by-topic"])
def test_a_chunk_without_message_indexes_refuses_the_file(statistics, request_):
    data = mixed_file(THREE, statistics=statistics)
    assert [i for _, i in peer_rows(data, "/a")] == list(range(12))
    error = open_refused(data, **request_)
    assert (error.code, error.chunk_ordinal, error.file_offset) == ("unsupported_mcap_layout", 1,
                                                                    chunk_offsets(data)[1])
    assert str(error) == f"unsupported_mcap_layout chunk 1 offset {error.file_offset}: {REFUSED_CHUNK}"


def random_request(rng, n_rows):
    request = {}
    if rng.random() < 0.3:
        start = rng.randint(0, n_rows)
        request["row_number_range"] = (start, rng.randint(start, n_rows))
    if rng.random() < 0.3:
        lo = rng.choice([None, rng.randint(0, 100)])
        hi = rng.choice([None, rng.randint(lo or 0, 110)])
        request["time_window"] = (lo, hi)
    return request


@pytest.mark.parametrize("seed", range(300))
def test_random_mixed_files_against_the_mcap_reader(seed):
    rng = random.Random(seed)
    topics = TOPICS[:rng.randint(1, 3)]
    # Most files have a chunk without message indexes; a fifth have none.
    p_indexed = 1.0 if seed % 5 == 0 else rng.choice([0.0, 0.5, 0.8])
    chunks = [(rng.random() < p_indexed,
               [(rng.randrange(len(topics)), rng.randrange(100), rng.randrange(1000))
                for _ in range(rng.randint(1, 6))])
              for _ in range(rng.randint(1, 5))]
    data = mixed_file(chunks, statistics=rng.random() < 0.5, topics=topics,
                      compression=rng.choice([CompressionType.NONE, CompressionType.ZSTD, CompressionType.LZ4]))
    topic = rng.choice(topics)
    peer = peer_rows(data, topic)
    request = random_request(rng, len(peer))
    channel = trelvik.TopicName(topic, schema_name=rng.choice([None, "Obj"])) if len(topics) > 1 or rng.random() < 0.5 \
        else None
    unindexed = [k for k, (indexed, _) in enumerate(chunks) if not indexed]
    if unindexed:
        # Refused exactly when a chunk has no message index, at the first one.
        error = open_refused(data, channel=channel, **request)
        assert error.code == "unsupported_mcap_layout"
        if len(unindexed) == len(chunks):
            assert str(error) == f"unsupported_mcap_layout: {REFUSED_ALL}"
        else:
            assert (error.chunk_ordinal, error.file_offset) == (unindexed[0], chunk_offsets(data)[unindexed[0]])
            assert str(error).endswith(REFUSED_CHUNK)
        return
    table, _, _ = read_all(data, channel=channel, **request)
    start, end = request.get("row_number_range", (0, len(peer)))
    lo, hi = request.get("time_window", (None, None))
    keep = [(row, log, i) for row, (log, i) in enumerate(peer)
            if start <= row < end and (lo is None or log >= lo) and (hi is None or log <= hi)]
    assert list(zip(table["_row"].to_pylist(), table["_index"].to_pylist(), table["i"].to_pylist())) == keep
