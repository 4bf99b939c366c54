// Protocol Buffers descriptor sets read into a descriptor pool.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"protobuf", "protobuf"}}, false);
  return 0;
}
