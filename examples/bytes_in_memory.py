"""Reading a channel of an MCAP file held in memory: read_bytes slices the
bytes (a memoryview keeps the slices cheap; bytes() makes the one copy that
read_bytes must return)."""
import os
import sys
import tempfile

import pyarrow as pa

import trelvik
from sample import write_sample


def main() -> int:
    path = os.path.join(tempfile.mkdtemp(prefix="trelvik-memory-"), "sample.mcap")
    write_sample(path, count=2000)
    with open(path, "rb") as f:
        data = memoryview(f.read())

    def read_bytes(offset, length):
        return bytes(data[offset:offset + length])

    cursor = trelvik.open_mcap_file(read_bytes, len(data), timestamp=trelvik.TimestampSource("message_log_time"),
                                    channel=trelvik.TopicName("/status"),
                                    projection=trelvik.Projection(include=[["label"], ["position"]]))
    table = pa.Table.from_batches(cursor, schema=cursor.schema)
    print(table.schema.to_string(show_field_metadata=False))
    print(f"{table.num_rows} rows; first: {table.slice(0, 1).to_pylist()[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
