"""open_mcap_file against the Python peers that make the same pyarrow.Table of
one channel, measured in the same run:

  (a) the mcap reader with the mcap-ros2-support decoder and Table.from_pylist
  (b) the same with mcap-ros2-support-fast (skipped when not installed)
  (c) rosbags' reader and deserializer with Table.from_pylist
  (d) the lower bound: zstd decompression, once, of every chunk the channel needs

The peers build flattened columns (nested fields as dotted scalar columns,
numeric arrays as lists, uint8 arrays as binary). Files: 100,000 Imu messages
alone; the same Imu channel interleaved with 2,000 PointCloud2 messages of
10,000 points; that PointCloud2 channel. Also the peak resident memory while
reading the interleaved file, two threads reading two files against one, and
the Imu file in small batches (--batch-rows) against its default batches.

Run: python bench/mcap_cursor.py [--imu N] [--clouds N] [--points N]  (with trelvik importable)
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyarrow as pa
import zstandard
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer
from rosbags.rosbag2 import Reader as BagReader
from rosbags.rosbag2 import StoragePlugin
from rosbags.rosbag2 import Writer as BagWriter
from rosbags.typesys import Stores, get_typestore

import trelvik

STORE = get_typestore(Stores.ROS2_HUMBLE)
T = STORE.types
IMU, CLOUD = "sensor_msgs/msg/Imu", "sensor_msgs/msg/PointCloud2"
LOG_TIME = trelvik.TimestampSource("message_log_time")


# ---- files -------------------------------------------------------------------------------------

def imu(i):
    t = T["builtin_interfaces/msg/Time"](sec=1_700_000_000 + i // 100, nanosec=(i % 100) * 10_000_000)
    v = T["geometry_msgs/msg/Vector3"]
    cov = np.full(9, 0.01 * (i % 7))
    return T[IMU](header=T["std_msgs/msg/Header"](stamp=t, frame_id="imu_link"),
                  orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=np.sin(i / 100), w=np.cos(i / 100)),
                  orientation_covariance=cov, angular_velocity=v(x=0.01 * i, y=0.0, z=-0.5),
                  angular_velocity_covariance=cov, linear_acceleration=v(x=0.1, y=-0.2, z=9.81),
                  linear_acceleration_covariance=cov)


def cloud(i, points):
    grid = np.arange(points, dtype=np.float32)
    xyz = np.stack([grid * 0.01, np.sin(grid / 50 + i), np.full(points, i * 0.1, np.float32),
                    (grid % 256).astype(np.float32)], axis=1).astype(np.float32)
    fields = [T["sensor_msgs/msg/PointField"](name=n, offset=4 * k, datatype=7, count=1)
              for k, n in enumerate(["x", "y", "z", "intensity"])]
    t = T["builtin_interfaces/msg/Time"](sec=1_700_000_000 + i, nanosec=0)
    return T[CLOUD](header=T["std_msgs/msg/Header"](stamp=t, frame_id="lidar"), height=1, width=points,
                    fields=fields, is_bigendian=False, point_step=16, row_step=16 * points,
                    data=xyz.view(np.uint8).reshape(-1), is_dense=True)


def write_bag(folder, n_imu, n_clouds, points):
    """A rosbag2 folder whose MCAP file (zstd chunks of 1 MiB, written by the mcap
    writer) holds n_imu Imu messages with n_clouds PointCloud2 messages spread among them."""
    folder = pathlib.Path(folder)
    with BagWriter(folder, version=9, storage_plugin=StoragePlugin.MCAP) as bag:
        # The metadata of the folder; the MCAP file is written again below.
        for topic, msgtype in (("/imu", IMU), ("/points", CLOUD)):
            bag.add_connection(topic, msgtype, typestore=STORE)
    path = next(folder.glob("*.mcap"))
    with open(path, "wb") as out:
        writer = Writer(out, chunk_size=1 << 20, compression=CompressionType.ZSTD)
        writer.start(profile="ros2", library="bench")
        ids = {}
        for topic, msgtype in (("/imu", IMU), ("/points", CLOUD)):
            schema = writer.register_schema(msgtype, "ros2msg", STORE.generate_msgdef(msgtype, ros_version=2)[0].encode())
            ids[topic] = writer.register_channel(topic, "cdr", schema)
        every = max(1, n_imu // max(1, n_clouds))
        c = 0
        for i in range(n_imu):
            t = 1_700_000_000_000_000_000 + i * 10_000_000
            writer.add_message(ids["/imu"], log_time=t, publish_time=t, data=STORE.serialize_cdr(imu(i), IMU),
                               sequence=i)
            if c < n_clouds and i % every == every - 1:
                writer.add_message(ids["/points"], log_time=t + 1, publish_time=t + 1,
                                   data=STORE.serialize_cdr(cloud(c, points), CLOUD), sequence=c)
                c += 1
        writer.finish()
    return path


# ---- readers -------------------------------------------------------------------------------------

def read_trelvik(path, topic, limits=None):
    fd = os.open(path, os.O_RDONLY)
    try:
        cursor = trelvik.open_mcap_file(lambda offset, length: os.pread(fd, length, offset), os.fstat(fd).st_size,
                                        timestamp=LOG_TIME, channel=trelvik.TopicName(topic), limits=limits)
        return pa.Table.from_batches(cursor, schema=cursor.schema)
    finally:
        os.close(fd)


def flatten(value, prefix, out):
    names = getattr(value, "__slots__", None)
    if names is None and hasattr(value, "__dataclass_fields__"):
        names = [n for n in value.__dataclass_fields__ if not n.startswith("__") and not n.isupper()]
    if names is not None and not isinstance(value, (bytes, str)):
        for name in names:
            flatten(getattr(value, name), f"{prefix}{name}.", out)
        return out
    key = prefix[:-1]
    if isinstance(value, np.ndarray):
        value = value.tobytes() if value.dtype == np.uint8 else value.tolist()
    elif isinstance(value, list) and value and not isinstance(value[0], (int, float, str, bool)):
        value = [flatten(v, "", {}) for v in value]
    out[key] = value
    return out


def read_mcap_peer(path, topic, factory):
    rows = []
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[factory])
        for _, _, message, value in reader.iter_decoded_messages(topics=[topic], log_time_order=False):
            row = flatten(value, "", {"_index": message.log_time})
            rows.append(row)
    return pa.Table.from_pylist(rows)


def read_rosbags(folder, topic):
    rows = []
    with BagReader(folder) as reader:
        conns = [c for c in reader.connections if c.topic == topic]
        for conn, stamp, raw in reader.messages(connections=conns):
            rows.append(flatten(STORE.deserialize_cdr(raw, conn.msgtype), "", {"_index": stamp}))
    return pa.Table.from_pylist(rows)


def decompress_chunks(path, topic):
    """The lower bound: every chunk holding a message of the channel, read and
    zstd-decompressed once."""
    with open(path, "rb") as f:
        summary = make_reader(f).get_summary()
        ids = {cid for cid, ch in summary.channels.items() if ch.topic == topic}
        total = 0
        fd = f.fileno()
        dctx = zstandard.ZstdDecompressor()
        for ci in summary.chunk_indexes:
            if ids & set(ci.message_index_offsets):
                record = os.pread(fd, ci.chunk_length, ci.chunk_start_offset)
                start = 9 + 8 + 8 + 8 + 4 + 4 + len(ci.compression) + 8
                total += len(dctx.decompress(record[start:start + ci.compressed_size],
                                             max_output_size=ci.uncompressed_size))
    return total


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - started)
    return min(times), result


# ---- the two extra measurements -------------------------------------------------------------------

RSS_PROBE = r"""
import os, sys
import pyarrow, trelvik
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key)) * 1024
path, topic = sys.argv[1], sys.argv[2]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from the current resident size
base = status("VmRSS")
fd = os.open(path, os.O_RDONLY)
cursor = trelvik.open_mcap_file(lambda o, n: os.pread(fd, n, o), os.fstat(fd).st_size,
                                timestamp=trelvik.TimestampSource("message_log_time"), channel=trelvik.TopicName(topic))
rows = 0
for batch in cursor:
    rows += batch.num_rows
    del batch
print(rows, base, status("VmHWM"))
"""


def peak_rss(path, topic):
    out = subprocess.run([sys.executable, "-c", RSS_PROBE, str(path), topic], check=True, capture_output=True,
                         text=True).stdout.split()
    rows, base, peak = map(int, out)
    return rows, peak - base


def threads_against_one(paths, topic, repeat, passes=5):
    """Each file read `passes` times: all on one thread, then one thread per file."""
    def reads(path):
        for _ in range(passes):
            read_trelvik(path, topic)

    one, _ = best(lambda: [reads(p) for p in paths], repeat)

    def on_threads():
        threads = [threading.Thread(target=reads, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    both, _ = best(on_threads, repeat)
    return one, both


# ---- main -------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--imu", type=int, default=100_000)
    parser.add_argument("--clouds", type=int, default=2_000)
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch-rows", type=int, nargs="*", default=[1, 64])
    args = parser.parse_args()
    try:
        from mcap_ros2.decoder import DecoderFactory as Ros2Factory
    except ImportError:
        sys.exit("mcap-ros2-support is needed")
    try:
        from mcap_ros2_support_fast import DecoderFactory as FastFactory
    except ImportError:
        FastFactory = None

    work = pathlib.Path(tempfile.mkdtemp(prefix="trelvik-bench-"))
    print("writing files ...", flush=True)
    imu_bag, mixed_bag = work / "imu", work / "mixed"
    imu_file = write_bag(imu_bag, args.imu, 0, args.points)
    mixed_file = write_bag(mixed_bag, args.imu, args.clouds, args.points)
    for p in (imu_file, mixed_file):
        print(f"  {p.name}: {p.stat().st_size / 2**20:.1f} MiB")

    cases = [("Imu alone", imu_bag, imu_file, "/imu"), ("Imu interleaved", mixed_bag, mixed_file, "/imu"),
             ("PointCloud2", mixed_bag, mixed_file, "/points")]
    peer_imu = None
    print(f"\n{'file / channel':<18}{'reader':<34}{'seconds':>9}{'rows':>9}{'peer/trelvik':>14}")
    for name, folder, path, topic in cases:
        t_ours, table = best(lambda: read_trelvik(path, topic), args.repeat)
        rows = table.num_rows
        results = [("trelvik open_mcap_file", t_ours, rows)]
        peers = [("(a) mcap + mcap-ros2-support", lambda: read_mcap_peer(path, topic, Ros2Factory()))]
        if FastFactory is not None:
            peers.append(("(b) mcap + mcap-ros2-support-fast", lambda: read_mcap_peer(path, topic, FastFactory())))
        peers.append(("(c) rosbags", lambda: read_rosbags(folder, topic)))
        for label, fn in peers:
            seconds, peer_table = best(fn, 1)
            assert peer_table.num_rows == rows, (label, peer_table.num_rows, rows)
            results.append((label, seconds, rows))
        t_lower, _ = best(lambda: decompress_chunks(path, topic), args.repeat)
        results.append(("(d) zstd of the channel's chunks", t_lower, None))
        for label, seconds, n in results:
            print(f"{name:<18}{label:<34}{seconds:9.3f}{'' if n is None else n:>9}{seconds / t_ours:14.2f}")
        if peer_imu is None:
            peer_imu = results[1][1]
        fastest = min(s for label, s, _ in results[1:-1])
        print(f"{'':<18}fastest peer / trelvik {fastest / t_ours:.1f}x, (a) / trelvik {results[1][1] / t_ours:.1f}x, "
              f"trelvik / (d) {t_ours / t_lower:.2f}x\n")

    # Small batches: what each batch costs beyond its rows (the handover to
    # pyarrow), against the default batches and peer (a) on the same file.
    t_default, _ = best(lambda: read_trelvik(imu_file, "/imu"), args.repeat)
    for rows in args.batch_rows:
        limits = trelvik.DecodeLimits(max_batch_rows=rows)
        seconds, table = best(lambda: read_trelvik(imu_file, "/imu", limits), args.repeat)
        print(f"Imu alone in batches of {rows} rows: {seconds:.3f} s, {table.num_rows} rows, "
              f"{seconds / t_default:.2f}x the default batches, (a) / trelvik {peer_imu / seconds:.1f}x")
    print()

    limits = trelvik.DecodeLimits.native()
    with open(mixed_file, "rb") as f:
        largest = max(ci.chunk_length for ci in make_reader(f).get_summary().chunk_indexes)
    bound = limits.max_batch_bytes + 2 * largest + 64 * 2**20
    for topic in ("/imu", "/points"):
        rows, grown = peak_rss(mixed_file, topic)
        print(f"peak RSS growth reading {topic} of the interleaved file: {grown / 2**20:.1f} MiB "
              f"(bound max_batch_bytes + 2 x largest chunk + 64 MiB = {bound / 2**20:.1f} MiB)")

    second = work / "imu2.mcap"
    second.write_bytes(imu_file.read_bytes())
    one, both = threads_against_one([imu_file, second], "/imu", args.repeat)
    print(f"two Imu files, each read 5 times: one thread {one:.3f} s, two threads {both:.3f} s, "
          f"throughput x{one / both:.2f}")


if __name__ == "__main__":
    main()
