"""Reading several files at once on threads: each thread has its own cursor,
and the interpreter lock is released while a cursor decodes, so the threads
decode in parallel."""
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from sample import read_channel, write_sample


def main() -> int:
    folder = tempfile.mkdtemp(prefix="trelvik-threads-")
    paths = [os.path.join(folder, f"part{i}.mcap") for i in range(4)]
    for path in paths:
        write_sample(path, count=20_000)

    started = time.perf_counter()
    one_by_one = [read_channel(path, "/reading").num_rows for path in paths]
    serial = time.perf_counter() - started

    started = time.perf_counter()
    with ThreadPoolExecutor(max_workers=len(paths)) as pool:
        together = list(pool.map(lambda path: read_channel(path, "/reading").num_rows, paths))
    parallel = time.perf_counter() - started

    assert together == one_by_one
    print(f"{sum(together)} rows from {len(paths)} files: {serial:.3f} s one by one, "
          f"{parallel:.3f} s on {len(paths)} threads")
    return 0


if __name__ == "__main__":
    sys.exit(main())
