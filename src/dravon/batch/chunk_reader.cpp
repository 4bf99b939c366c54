/*
 * Turns the compressed record bytes of one chunk into decompressed pieces, one pass at a time.
 * ChunkDecompression puts a stored, LZ4-frame or Zstandard stream behind a single step call.
 * ChunkReader owns the chunk bytes, one output window and that decompression. Each decompress_step
 * call hands out the next piece, checks the running total against the advertised uncompressed size
 * and, in a checking pass, folds the piece into a CRC-32. A reader is made by open, driven by
 * decompress_step until End, and reset for another pass by restart_pass, which reuses the library
 * context and the window.
 */
#include "dravon/batch/chunk_reader.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <utility>

#include "dravon/text.hpp"
#include "mcap/read.hpp"

namespace dravon::batch {

namespace {

std::string lz4_error_text(std::size_t code) {
  return text::cat("LZ4 error: ", LZ4F_getErrorName(code));
}

Failure<CodecErrorPtr> zstd_failure(std::size_t code) {
  return codec_fail(ErrorCode::corrupt_input,
                    text::cat("Zstandard decompression failed: ", ZSTD_getErrorName(code)));
}

// Caps the sum at the largest 64-bit value instead of wrapping, so a running total can only grow.
// With a = max - 5 and b = 10 the result is max, which still compares above any advertised size.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChunkDecompression

CodecResult<ChunkDecompression> ChunkDecompression::open(std::string_view compression,
                                                         std::uint32_t zstd_window_log) {
  ChunkDecompression d;
  // An empty compression name means the records are stored as they are, so no library context is
  // made.
  if (compression.empty()) {
    d.kind_ = Kind::None;
    return d;
  }
  if (compression == "lz4") {
    LZ4F_dctx* ctx = nullptr;
    const std::size_t rc = LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
      // The context is freed here if it was set, so a failed creation leaves nothing allocated.
      if (ctx != nullptr) LZ4F_freeDecompressionContext(ctx);
      return codec_fail(ErrorCode::resource_limit,
                        text::cat("no LZ4 decompression context: ", lz4_error_text(rc)));
    }
    // A success code with a null context is refused too, because step passes lz4_ straight to the
    // library.
    if (ctx == nullptr) {
      return codec_fail(ErrorCode::resource_limit,
                        "LZ4 reported success but produced no decompression context");
    }
    d.kind_ = Kind::Lz4;
    d.lz4_ = ctx;
    return d;
  }
  if (compression == "zstd") {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    if (ctx == nullptr) {
      return codec_fail(ErrorCode::resource_limit, "no storage for a Zstandard decompression context");
    }
    // The window limit is set only when stream initialisation succeeded, and a failure of either
    // call frees the context and reports the library's error text. The limit is clamped to
    // INT32_MAX so the cast to int cannot go negative.
    std::size_t rc = ZSTD_initDStream(ctx);
    if (!ZSTD_isError(rc)) {
      rc = ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, 
                                  static_cast<int>(std::min<std::uint32_t>(zstd_window_log, INT32_MAX)));
    }
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(ctx);
      return zstd_failure(rc);
    }
    d.kind_ = Kind::Zstd;
    d.zstd_ = ctx;
    d.window_log_ = zstd_window_log;
    return d;
  }
  // Any other name, including a different letter case of a known one, is refused as an unsupported
  // layout.
  return codec_fail(ErrorCode::unsupported_mcap_layout,
                    text::cat("chunk compression ", text::quote_debug(compression), " is not supported"));
}

// Taking the pointers with exchange leaves the moved-from object holding null contexts, so its
// destructor frees nothing this one now owns.
ChunkDecompression::ChunkDecompression(ChunkDecompression&& other) noexcept
    : kind_(other.kind_),
      lz4_(std::exchange(other.lz4_, nullptr)),
      zstd_(std::exchange(other.zstd_, nullptr)),
      window_log_(other.window_log_) {}

ChunkDecompression& ChunkDecompression::operator=(ChunkDecompression&& other) noexcept {
  if (this != &other) {
    // The contexts this object already holds are freed before the other's are taken. The
    // self-check keeps a self-move from freeing the very contexts it would keep.
    release();
    kind_ = other.kind_;
    lz4_ = std::exchange(other.lz4_, nullptr);
    zstd_ = std::exchange(other.zstd_, nullptr);
    window_log_ = other.window_log_;
  }
  return *this;
}

ChunkDecompression::~ChunkDecompression() { release(); }

// Each pointer is nulled as it is freed, so a later call frees nothing twice.
void ChunkDecompression::release() {
  if (lz4_ != nullptr) LZ4F_freeDecompressionContext(std::exchange(lz4_, nullptr));
  if (zstd_ != nullptr) ZSTD_freeDCtx(std::exchange(zstd_, nullptr));
}

void ChunkDecompression::restart() {
  // Both resets leave the context as a fresh one with the same settings
  // (the Zstandard window limit survives a session reset), without paying
  // for a new allocation on every frame.
  if (lz4_ != nullptr) LZ4F_resetDecompressionContext(lz4_);
  if (zstd_ != nullptr) ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
}

CodecResult<DecompressionProgress> ChunkDecompression::step(std::span<const std::uint8_t> src,
                                                            std::span<std::uint8_t> dst) {
  DecompressionProgress p;
  switch (kind_) {
    case Kind::None: {
      // The stored case copies as much as fits, and the frame counts as ended only when the whole
      // remaining source fit into dst. For example, 10 source bytes into a 16-byte dst end it,
      // while 20 do not.
      const std::size_t n = std::min(src.size(), dst.size());
      if (n != 0) std::memcpy(dst.data(), src.data(), n);
      p.consumed = n;
      p.produced = n;
      p.frame_ended = src.size() <= dst.size();
      return p;
    }
    case Kind::Lz4: {
      std::size_t dst_size = dst.size();
      std::size_t src_size = src.size();
      const std::size_t rc = LZ4F_decompress(lz4_, dst.data(), &dst_size, src.data(), &src_size, nullptr);
      if (LZ4F_isError(rc)) {
        return codec_fail(ErrorCode::corrupt_input,
                          text::cat("LZ4 decompression failed: ", lz4_error_text(rc)));
      }
      // Counts beyond the given sizes are refused rather than trusted, because callers advance
      // their offsets by them.
      if (src_size > src.size() || dst_size > dst.size()) {
        return codec_fail(ErrorCode::corrupt_input, "LZ4 reported counts larger than the buffers it was given");
      }
      p.consumed = src_size;
      p.produced = dst_size;
      // LZ4F_decompress returns 0 once a frame is fully decoded and flushed; any other value is a
      // hint of the input still expected.
      p.frame_ended = rc == 0;
      return p;
    }
    case Kind::Zstd: {
      // Zstandard advances in.pos and out.pos itself, and a return of 0 means a frame is complete
      // and fully flushed.
      ZSTD_inBuffer in{src.data(), src.size(), 0};
      ZSTD_outBuffer out{dst.data(), dst.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(zstd_, &out, &in);
      if (ZSTD_isError(rc)) return zstd_failure(rc);
      p.consumed = in.pos;
      p.produced = out.pos;
      p.frame_ended = rc == 0;
      return p;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// ChunkReader

ChunkReader::ChunkReader(ChunkPassInput input, ChunkDecompression decompression, bool with_crc)
    : input_(std::move(input)),
      decompression_(std::move(decompression)),
      output_(decompression_.kind() == ChunkDecompression::Kind::None ? 0 : kChunkOutputWindow) {
  // The CRC starts at 0 only in a checking pass; otherwise crc_ stays empty and decompress_step
  // skips the checksum. A stored chunk gets an empty output window because its pieces are views of
  // the input bytes.
  if (with_crc) crc_ = 0;
}

CodecResult<ChunkReader> ChunkReader::open(ChunkPassInput input, bool with_crc) {
  auto d = ChunkDecompression::open(input.compression, input.zstd_window_log);
  if (!d.ok()) {
    CodecErrorPtr e = d.take_error();
    e->chunk_ordinal = input.chunk_ordinal;
    return fail(std::move(e));
  }
  // The record range is checked before any pass, so available = records_end - records_start cannot
  // wrap and every source span stays inside chunk_bytes.
  if (input.records_end < input.records_start || input.records_end > input.chunk_bytes.size()) {
    CodecErrorPtr e = CodecError::make(ErrorCode::invalid_state, "the chunk's records lie outside its bytes");
    e->chunk_ordinal = input.chunk_ordinal;
    return fail(std::move(e));
  }
  return ChunkReader(std::move(input), std::move(d).value(), with_crc);
}

// Starts over from the first compressed byte: the counters and flags go back to zero, and the CRC
// is dropped and recreated only if the new pass asks for it. The context and the output window are
// reused.
void ChunkReader::restart_pass(bool with_crc) {
  decompression_.restart();
  crc_.reset();
  if (with_crc) crc_ = 0;
  consumed_ = 0;
  produced_ = 0;
  frame_ended_ = false;
  finished_ = false;
}

CodecErrorPtr ChunkReader::fail_here(ErrorCode code, std::string message) const {
  CodecErrorPtr e = CodecError::make(code, std::move(message));
  e->chunk_ordinal = input_.chunk_ordinal;
  return e;
}

CodecResult<ChunkPiece> ChunkReader::decompress_step(StepBudget& budget) {
  static constexpr const char* kEndsEarly = "chunk body ends before its advertised decompressed size";
  // available is the compressed length and size is the advertised decompressed length; both stay
  // fixed for the whole pass.
  const std::uint64_t available = input_.records_end - input_.records_start;
  const std::uint64_t size = input_.uncompressed_size;
  for (;;) {
    // finished_ is tested before the budget, so a finished chunk reports End even when the budget
    // is spent.
    if (finished_) return ChunkPiece{ChunkPiece::Kind::End, {}};
    if (budget.spent()) return ChunkPiece{ChunkPiece::Kind::BudgetSpent, {}};

    // The window is one byte larger than what is still owed, so a stream that overshoots shows
    // itself. With size 100 and nothing produced, owed is 100 and the window 101, and a 101st byte
    // trips the check below. Once 65536 or more bytes are owed, the window is the full
    // kChunkOutputWindow.
    const std::uint64_t owed = produced_ < size ? size - produced_ : 0;
    const std::size_t window =
        owed >= kChunkOutputWindow ? kChunkOutputWindow : static_cast<std::size_t>(owed + 1);
    // Input that is used up while bytes are still owed means the body is shorter than advertised.
    if (produced_ < size && consumed_ >= available) {
      return fail(fail_here(ErrorCode::corrupt_input, kEndsEarly));
    }

    // src runs from the first unconsumed byte to records_end.
    const std::uint8_t* base = input_.chunk_bytes.data() + input_.records_start;
    std::span<const std::uint8_t> src(base + consumed_, static_cast<std::size_t>(available - consumed_));
    // A stored chunk's piece is a view of the supplied bytes: nothing to
    // copy into the output window.
    const std::uint8_t* out = output_.data();
    DecompressionProgress p;
    // A stored chunk skips the copy in step and hands out a view of at most window bytes. Its
    // frame ends once the rest of the input fit in that window.
    if (decompression_.kind() == ChunkDecompression::Kind::None) {
      const std::size_t n = std::min(src.size(), window);
      out = src.data();
      p.consumed = n;
      p.produced = n;
      p.frame_ended = src.size() <= window;
    } else {
      // Library failures are tagged with this chunk's ordinal before being passed on.
      auto stepped = decompression_.step(src, std::span<std::uint8_t>(output_.data(), window));
      if (!stepped.ok()) {
        CodecErrorPtr e = stepped.take_error();
        e->chunk_ordinal = input_.chunk_ordinal;
        return fail(std::move(e));
      }
      p = *stepped;
    }
    consumed_ += p.consumed;
    // The saturating sum keeps a huge produced count from wrapping below size and slipping past
    // the overshoot check.
    produced_ = saturating_add(produced_, p.produced);
    // Every call costs at least one byte even when it produced nothing, so calls that only consume
    // headers still drain the budget. Each ended frame also counts as one record.
    budget.charge_bytes(std::max<std::uint64_t>(p.produced, 1));
    if (p.frame_ended) budget.charge_record();

    // This check is reached through the extra window byte. For example, a stored body of 12 bytes
    // with size 10 gives an 11-byte piece, and 11 > 10 fails.
    if (produced_ > size) {
      return fail(fail_here(ErrorCode::corrupt_input,
                            text::cat("chunk produced more than the ", size,
                                      " decompressed bytes it advertises")));
    }
    // The CRC covers the pieces in the order they are handed out, whether they sit in output_ or
    // in the input bytes.
    if (crc_ && p.produced != 0) {
      *crc_ = mcap::crc32_update(*crc_, mcap::ByteView(out, static_cast<std::size_t>(p.produced)));
    }

    // An ended frame completes the chunk only when exactly size bytes are out. If bytes are still
    // owed and input is left, the context is reset so the next concatenated frame can be decoded.
    // If bytes are owed and no input is left, the body is short.
    if (p.frame_ended) {
      frame_ended_ = true;
      if (produced_ == size) {
        finished_ = true;
      } else if (consumed_ >= available) {
        return fail(fail_here(ErrorCode::corrupt_input, kEndsEarly));
      } else {
        decompression_.restart();
        frame_ended_ = false;
      }
    } else if (produced_ == size && consumed_ >= available) {
      return fail(fail_here(ErrorCode::corrupt_input, kEndsEarly));
    }

    // A call may consume input without producing output, for example a frame header. The loop then
    // tries again rather than returning an empty piece.
    if (p.produced != 0) {
      return ChunkPiece{ChunkPiece::Kind::Data, std::span<const std::uint8_t>(out, static_cast<std::size_t>(p.produced))};
    }
    if (finished_) return ChunkPiece{ChunkPiece::Kind::End, {}};
    // A call that neither consumed nor produced anything would make the loop run forever, so it
    // fails instead.
    if (p.consumed == 0) {
      return fail(fail_here(ErrorCode::corrupt_input, "chunk decompression made no progress"));
    }
  }
}

}  // namespace dravon::batch
