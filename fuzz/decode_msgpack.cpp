// MessagePack payloads against a JSON Schema from the input.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"jsonschema", "msgpack"}}, true);
  return 0;
}
