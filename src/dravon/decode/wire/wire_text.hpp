// Text helpers shared by the binary wire decoders.
#pragma once

#include <string>
#include <string_view>

#include "dravon/decode/value_sink.hpp"

namespace dravon::decode::wire {

// The bytes as UTF-8 text, each invalid sequence (its longest valid-looking
// prefix) replaced by U+FFFD. Valid input is returned as a view of `in`
// without a copy; otherwise the text is built in `scratch`.
std::string_view utf8_lossy(Bytes in, std::string& scratch);

}  // namespace dravon::decode::wire
