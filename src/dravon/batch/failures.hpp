// Small constructors of the failures the cursor and its set-up return.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "dravon/error/codec_error.hpp"

namespace dravon::batch {

// An existing record as a failure value (inside ChannelCursor `fail` names
// the member that fails the cursor).
inline Failure<CodecErrorPtr> fail_with(CodecErrorPtr e) { return Failure<CodecErrorPtr>{std::move(e)}; }

inline CodecErrorPtr error_at(ErrorCode code, std::string message, std::uint64_t file_offset) {
  CodecErrorPtr e = CodecError::make(code, std::move(message));
  e->file_offset = file_offset;
  return e;
}

inline CodecErrorPtr in_chunk(ErrorCode code, std::string message, std::uint64_t chunk_ordinal) {
  CodecErrorPtr e = CodecError::make(code, std::move(message));
  e->chunk_ordinal = chunk_ordinal;
  return e;
}

inline CodecErrorPtr with_ordinal(CodecErrorPtr e, std::uint64_t chunk_ordinal) {
  e->chunk_ordinal = chunk_ordinal;
  return e;
}

}  // namespace dravon::batch
