// CDR payloads (XCDR1, XCDR2, both byte orders) against a schema from the input.
#include "codec_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::run_codec(data, size, {{"ros2msg", "cdr"}, {"ros2idl", "cdr"}, {"omgidl", "cdr"}}, true);
  return 0;
}
