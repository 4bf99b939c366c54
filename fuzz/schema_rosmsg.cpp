// ROS 1 and ROS 2 message definitions read into a schema and a codec.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"ros1msg", "ros1"}, {"ros2msg", "cdr"}}, false);
  return 0;
}
