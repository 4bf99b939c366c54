"""A remote-style reader: the file sits behind a slow fetch (here a file read
with a delay, standing in for an object store). Once the cursor is open, its
chunk_ranges name every Chunk record it will read, in order; a thread pool
fetches them ahead, and read_bytes answers from what was fetched. See
docs/batch-contract.md for what a cursor reads."""
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa

import trelvik
from sample import write_sample

LATENCY = 0.02  # seconds per request, as a remote store might answer


def fetch(path, offset, length):
    time.sleep(LATENCY)
    with open(path, "rb") as f:
        return os.pread(f.fileno(), length, offset)


class Prefetcher:
    """read_bytes for one cursor: ranges fetched ahead are served from memory,
    anything else (the magic, the Footer, the summary) is fetched on demand."""

    def __init__(self, path, pool):
        self.path = path
        self.pool = pool
        self.pending = {}

    def prefetch(self, ranges):
        for offset, length in ranges:
            self.pending[offset, length] = self.pool.submit(fetch, self.path, offset, length)

    def __call__(self, offset, length):
        future = self.pending.pop((offset, length), None)
        return future.result() if future else fetch(self.path, offset, length)


def main() -> int:
    path = os.path.join(tempfile.mkdtemp(prefix="trelvik-prefetch-"), "sample.mcap")
    write_sample(path, count=20_000)
    with ThreadPoolExecutor(max_workers=8) as pool:
        read_bytes = Prefetcher(path, pool)
        started = time.perf_counter()
        cursor = trelvik.open_mcap_file(read_bytes, os.path.getsize(path),
                                        timestamp=trelvik.TimestampSource("message_log_time"),
                                        channel=trelvik.TopicName("/reading"))
        read_bytes.prefetch(cursor.chunk_ranges)
        table = pa.Table.from_batches(cursor, schema=cursor.schema)
        elapsed = time.perf_counter() - started
    print(f"{table.num_rows} rows from {len(cursor.chunk_ranges)} chunks in {elapsed:.2f} s "
          f"({len(cursor.chunk_ranges) * LATENCY:.2f} s of latency if fetched one by one)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
