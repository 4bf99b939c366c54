// ROS 1 payloads against a message definition from the input.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"ros1msg", "ros1"}}, true);
  return 0;
}
