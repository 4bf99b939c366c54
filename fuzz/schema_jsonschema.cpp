// JSON Schema texts read into a schema and a codec.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"jsonschema", "json"}, {"json", "msgpack"}}, false);
  return 0;
}
