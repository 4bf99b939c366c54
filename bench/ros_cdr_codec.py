"""RosCdrCodec.decode against the Python decoders of the same CDR payloads:
rosbags' deserialize_cdr and mcap-ros2-support's dynamic decoder, measured in
the same run. Prints one row per message type with the ratio to the faster
peer (higher is better for RosCdrCodec).

Run: python bench/ros_cdr_codec.py  (with trelvik importable)
"""
import random
import sys
import timeit

import numpy as np
from mcap_ros2._dynamic import generate_dynamic
from rosbags.typesys import Stores, get_typestore

import trelvik

STORE = get_typestore(Stores.ROS2_HUMBLE)
T = STORE.types


def header(i):
    return T["std_msgs/msg/Header"](stamp=T["builtin_interfaces/msg/Time"](sec=i, nanosec=7), frame_id="base_link")


def vec(x, y, z):
    return T["geometry_msgs/msg/Vector3"](x=x, y=y, z=z)


def quat():
    return T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)


def pose():
    return T["geometry_msgs/msg/Pose"](position=T["geometry_msgs/msg/Point"](x=1.0, y=2.0, z=3.0), orientation=quat())


def imu():
    cov = np.arange(9, dtype=np.float64)
    return T["sensor_msgs/msg/Imu"](header=header(1), orientation=quat(), orientation_covariance=cov,
                                    angular_velocity=vec(0.1, 0.2, 0.3), angular_velocity_covariance=cov,
                                    linear_acceleration=vec(9.8, 0.0, 0.1), linear_acceleration_covariance=cov)


def odometry():
    cov = np.arange(36, dtype=np.float64)
    twist = T["geometry_msgs/msg/Twist"](linear=vec(1.0, 0.0, 0.0), angular=vec(0.0, 0.0, 0.5))
    return T["nav_msgs/msg/Odometry"](
        header=header(2), child_frame_id="odom",
        pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose(), covariance=cov),
        twist=T["geometry_msgs/msg/TwistWithCovariance"](twist=twist, covariance=cov))


def tf_message():
    transforms = [T["geometry_msgs/msg/TransformStamped"](
        header=header(i), child_frame_id=f"link_{i}",
        transform=T["geometry_msgs/msg/Transform"](translation=vec(i, 0.0, 0.0), rotation=quat()))
        for i in range(10)]
    return T["tf2_msgs/msg/TFMessage"](transforms=transforms)


def diagnostic_array():
    statuses = [T["diagnostic_msgs/msg/DiagnosticStatus"](
        level=0, name=f"sensor {i}", message="OK", hardware_id=f"hw{i}",
        values=[T["diagnostic_msgs/msg/KeyValue"](key=f"k{j}", value=str(j)) for j in range(5)])
        for i in range(8)]
    return T["diagnostic_msgs/msg/DiagnosticArray"](header=header(3), status=statuses)


def point_cloud2():
    fields = [T["sensor_msgs/msg/PointField"](name=n, offset=4 * k, datatype=7, count=1)
              for k, n in enumerate("xyz")]
    data = np.frombuffer(random.Random(1).randbytes(16 * 20000), dtype=np.uint8)
    return T["sensor_msgs/msg/PointCloud2"](header=header(4), height=1, width=20000, fields=fields,
                                            is_bigendian=False, point_step=16, row_step=16 * 20000, data=data,
                                            is_dense=True)


def image():
    data = np.frombuffer(random.Random(2).randbytes(640 * 480 * 3), dtype=np.uint8)
    return T["sensor_msgs/msg/Image"](header=header(5), height=480, width=640, encoding="rgb8", is_bigendian=0,
                                      step=640 * 3, data=data)


CASES = [
    ("sensor_msgs/msg/Imu", imu),
    ("nav_msgs/msg/Odometry", odometry),
    ("tf2_msgs/msg/TFMessage", tf_message),
    ("diagnostic_msgs/msg/DiagnosticArray", diagnostic_array),
    ("sensor_msgs/msg/PointCloud2", point_cloud2),
    ("sensor_msgs/msg/Image", image),
]


def per_call(fn, payload):
    number = 1
    while True:
        t = timeit.timeit(lambda: fn(payload), number=number)
        if t > 0.2:
            break
        number *= 2
    best = min(timeit.repeat(lambda: fn(payload), number=number, repeat=5))
    return best / number


def main():
    print(f"{'type':40} {'trelvik us':>11} {'rosbags us':>11} {'mcap_ros2 us':>13} {'x faster peer':>14}")
    for typename, make in CASES:
        msg = make()
        payload = bytes(STORE.serialize_cdr(msg, typename))
        text = STORE.generate_msgdef(typename, ros_version=2)[0]
        codec = trelvik.RosCdrCodec("ros2msg", "cdr", text.encode(), typename)
        mcap_decoder = generate_dynamic(typename, text)[typename]
        ours = per_call(codec.decode, payload)
        rosbags = per_call(lambda p: STORE.deserialize_cdr(p, typename), payload)
        mcap = per_call(mcap_decoder, payload)
        ratio = min(rosbags, mcap) / ours
        print(f"{typename:40} {ours * 1e6:11.2f} {rosbags * 1e6:11.2f} {mcap * 1e6:13.2f} {ratio:14.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
