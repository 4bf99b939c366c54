"""Writes the real-data fixtures of the wire decoder tests.

Each fixture is one JSON file: the message definition as an MCAP channel
carries it, the payload an independent serializer (rosbags) produced, and the
values that payload holds, taken from the message object it was made from.
Run from anywhere: python3 tests/cpp/wire/make_fixtures.py
"""

import dataclasses
import json
import pathlib

import numpy as np
from rosbags.typesys import Stores, get_types_from_msg, get_typestore

OUT = pathlib.Path(__file__).resolve().parent / "fixtures"

TIMES_MSG_ROS2 = """
builtin_interfaces/Time t
builtin_interfaces/Duration d
builtin_interfaces/Time[] ts
builtin_interfaces/Duration[2] ds
"""
TIMES_MSG_ROS1 = """
time t
duration d
time[] ts
duration[2] ds
"""


def store(ros1):
    ts = get_typestore(Stores.ROS1_NOETIC if ros1 else Stores.ROS2_HUMBLE)
    ts.register(get_types_from(ros1))
    if "tf2_msgs/msg/TFMessage" not in ts.types:
        ts.register(get_types_from_msg("geometry_msgs/TransformStamped[] transforms",
                                       "tf2_msgs/msg/TFMessage"))
    return ts


def get_types_from(ros1):
    return get_types_from_msg(TIMES_MSG_ROS1 if ros1 else TIMES_MSG_ROS2, "wire_test/msg/Times")


def expected(ts, value, ros1):
    """The values as the decoder delivers them (constants are no fields)."""
    if dataclasses.is_dataclass(value):
        kind = value.__msgtype__
        if ros1 and kind in ("builtin_interfaces/msg/Time", "builtin_interfaces/msg/Duration"):
            return {"sec": value.sec & 0xFFFFFFFF, "nsec": value.nanosec & 0xFFFFFFFF}
        return {name: expected(ts, getattr(value, name), ros1) for name, _ in ts.fielddefs[kind][1]}
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [expected(ts, v, ros1) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def messages(ts, ros1):
    T = ts.types
    Time = T["builtin_interfaces/msg/Time"]
    Duration = T["builtin_interfaces/msg/Duration"]
    rng = np.random.default_rng(3)

    def header(frame, sec=1700000000, nsec=123456789):
        if ros1:
            return T["std_msgs/msg/Header"](seq=42, stamp=Time(sec=sec, nanosec=nsec), frame_id=frame)
        return T["std_msgs/msg/Header"](stamp=Time(sec=sec, nanosec=nsec), frame_id=frame)

    V3 = T["geometry_msgs/msg/Vector3"]
    Q = T["geometry_msgs/msg/Quaternion"]
    P = T["geometry_msgs/msg/Point"]
    cov = lambda n: rng.normal(size=n).astype(np.float64)

    imu = T["sensor_msgs/msg/Imu"](
        header=header("imu_link"), orientation=Q(x=0.1, y=-0.2, z=0.3, w=0.9),
        orientation_covariance=cov(9), angular_velocity=V3(x=1e-3, y=2.5, z=-7.0),
        angular_velocity_covariance=cov(9), linear_acceleration=V3(x=9.81, y=0.0, z=-0.5),
        linear_acceleration_covariance=cov(9))

    PF = T["sensor_msgs/msg/PointField"]
    points = rng.normal(size=(64, 4)).astype(np.float32)
    cloud = T["sensor_msgs/msg/PointCloud2"](
        header=header("lidar"), height=1, width=64,
        fields=[PF(name="x", offset=0, datatype=7, count=1), PF(name="y", offset=4, datatype=7, count=1),
                PF(name="z", offset=8, datatype=7, count=1),
                PF(name="intensity", offset=12, datatype=7, count=1)],
        is_bigendian=False, point_step=16, row_step=1024,
        data=np.frombuffer(points.tobytes(), dtype=np.uint8).copy(), is_dense=True)

    image = T["sensor_msgs/msg/Image"](
        header=header("camera"), height=6, width=7, encoding="rgb8", is_bigendian=0, step=21,
        data=rng.integers(0, 256, size=126, dtype=np.uint8))

    PWC = T["geometry_msgs/msg/PoseWithCovariance"]
    TWC = T["geometry_msgs/msg/TwistWithCovariance"]
    odom = T["nav_msgs/msg/Odometry"](
        header=header("odom"), child_frame_id="base_link",
        pose=PWC(pose=T["geometry_msgs/msg/Pose"](position=P(x=1.0, y=2.0, z=3.0),
                                                   orientation=Q(x=0.0, y=0.0, z=0.38, w=0.92)),
                 covariance=cov(36)),
        twist=TWC(twist=T["geometry_msgs/msg/Twist"](linear=V3(x=0.5, y=0.0, z=0.0),
                                                      angular=V3(x=0.0, y=0.0, z=0.1)),
                  covariance=cov(36)))

    TS = T["geometry_msgs/msg/TransformStamped"]
    Tr = T["geometry_msgs/msg/Transform"]
    tf = T["tf2_msgs/msg/TFMessage"](transforms=[
        TS(header=header("map", nsec=i), child_frame_id=f"frame_{i}",
           transform=Tr(translation=V3(x=float(i), y=-float(i), z=0.25),
                        rotation=Q(x=0.0, y=0.0, z=0.0, w=1.0)))
        for i in range(3)])

    DS = T["diagnostic_msgs/msg/DiagnosticStatus"]
    KV = T["diagnostic_msgs/msg/KeyValue"]
    diag = T["diagnostic_msgs/msg/DiagnosticArray"](header=header("diag"), status=[
        DS(level=0, name="motor", message="ok", hardware_id="m1",
           values=[KV(key="temp", value="41.5"), KV(key="mode", value="auto \u00e9\u4e16")]),
        DS(level=2, name="battery", message="low", hardware_id="",
           values=[])])

    times = T["wire_test/msg/Times"](
        t=Time(sec=1700000001, nanosec=999999999), d=Duration(sec=-2, nanosec=500000000),
        ts=[Time(sec=1, nanosec=2), Time(sec=3, nanosec=4)],
        ds=[Duration(sec=-1, nanosec=0), Duration(sec=5, nanosec=6)])

    return [("imu", "sensor_msgs/msg/Imu", imu), ("pointcloud2", "sensor_msgs/msg/PointCloud2", cloud),
            ("image", "sensor_msgs/msg/Image", image), ("odometry", "nav_msgs/msg/Odometry", odom),
            ("tfmessage", "tf2_msgs/msg/TFMessage", tf),
            ("diagnosticarray", "diagnostic_msgs/msg/DiagnosticArray", diag),
            ("times", "wire_test/msg/Times", times)]


def main():
    OUT.mkdir(exist_ok=True)
    for ros1 in (False, True):
        ts = store(ros1)
        for name, typename, msg in messages(ts, ros1):
            msgdef, _ = ts.generate_msgdef(typename, ros_version=1 if ros1 else 2)
            variants = [("ros1", bytes(ts.serialize_ros1(msg, typename)))] if ros1 else [
                ("cdr_le", bytes(ts.serialize_cdr(msg, typename, little_endian=True))),
                ("cdr_be", bytes(ts.serialize_cdr(msg, typename, little_endian=False)))]
            for encoding, payload in variants:
                doc = {"name": name, "type": typename, "encoding": encoding, "msgdef": msgdef,
                       "payload": payload.hex(), "expected": expected(ts, msg, ros1)}
                path = OUT / f"{name}.{encoding}.json"
                path.write_text(json.dumps(doc, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
