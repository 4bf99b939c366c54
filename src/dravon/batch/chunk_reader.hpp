// Decompression of one Chunk record's records, in bounded output windows.
//
// A chunk is walked twice by the cursor (once to check it, once to decode
// it); each walk decompresses it anew from the supplied Chunk record bytes,
// so only the compressed bytes and one output window are ever held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/batch/step_budget.hpp"
#include "dravon/error/codec_error.hpp"

struct LZ4F_dctx_s;
struct ZSTD_DCtx_s;

namespace dravon::batch {

// Largest piece of decompressed bytes handed out at once.
inline constexpr std::size_t kChunkOutputWindow = 65536;

// What one library call did.
struct DecompressionProgress {
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  bool frame_ended = false;
};

// Owns the library context for one chunk's compression. Move-only.
class ChunkDecompression {
 public:
  enum class Kind : std::uint8_t { None, Lz4, Zstd };

  // "" (stored), "lz4" (LZ4 frames) or "zstd"; any other name is refused.
  static CodecResult<ChunkDecompression> open(std::string_view compression,
                                              std::uint32_t zstd_window_log);

  ChunkDecompression(ChunkDecompression&& other) noexcept;
  ChunkDecompression& operator=(ChunkDecompression&& other) noexcept;
  ChunkDecompression(const ChunkDecompression&) = delete;
  ChunkDecompression& operator=(const ChunkDecompression&) = delete;
  ~ChunkDecompression();

  // One library call from `src` into `dst`.
  CodecResult<DecompressionProgress> step(std::span<const std::uint8_t> src,
                                          std::span<std::uint8_t> dst);

  // Puts the context back into the state of a freshly opened one (same
  // window limit), keeping its allocations.
  void restart();

  Kind kind() const { return kind_; }

 private:
  ChunkDecompression() = default;
  void release();

  Kind kind_ = Kind::None;
  LZ4F_dctx_s* lz4_ = nullptr;
  ZSTD_DCtx_s* zstd_ = nullptr;
  std::uint32_t window_log_ = 0;
};

// The answer of ChunkReader::decompress_step.
struct ChunkPiece {
  enum class Kind : std::uint8_t {
    Data,         // `data` holds >= 1 decompressed bytes, valid until the next call (for a
                  // stored chunk, a view of the supplied bytes)
    End,          // the chunk is fully decompressed
    BudgetSpent,  // the step budget ran out before a piece was ready; call again next step
  };
  Kind kind = Kind::End;
  std::span<const std::uint8_t> data;
};

// What the cursor knows about the chunk whose record bytes it hands over.
struct ChunkPassInput {
  std::vector<std::uint8_t> chunk_bytes;  // the supplied Chunk record
  std::size_t records_start = 0;          // compressed records within chunk_bytes
  std::size_t records_end = 0;
  std::string compression;
  std::uint64_t chunk_ordinal = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::uint32_t zstd_window_log = 27;
};

// One pass over one chunk: produces its decompressed bytes in pieces of at
// most kChunkOutputWindow bytes, checks them against the advertised size and,
// in a checking pass, keeps a CRC-32 over them.
class ChunkReader {
 public:
  // Opens the decompression for a first pass; `with_crc` for a checking pass.
  static CodecResult<ChunkReader> open(ChunkPassInput input, bool with_crc);

  // Starts the next pass over the same chunk from its first compressed byte.
  void restart_pass(bool with_crc);

  // Produces the next piece. Every library call is charged to `budget`: the
  // bytes it produced (at least 1), and one record for every frame it ends,
  // so a chunk of countless empty frames cannot hold a step beyond its budget.
  CodecResult<ChunkPiece> decompress_step(StepBudget& budget);

  std::uint64_t chunk_ordinal() const { return input_.chunk_ordinal; }
  std::uint64_t uncompressed_size() const { return input_.uncompressed_size; }
  std::uint32_t uncompressed_crc() const { return input_.uncompressed_crc; }
  const std::string& compression() const { return input_.compression; }
  std::uint64_t consumed() const { return consumed_; }
  std::uint64_t produced() const { return produced_; }
  bool frame_ended() const { return frame_ended_; }
  bool finished() const { return finished_; }
  bool compressed() const { return decompression_.kind() != ChunkDecompression::Kind::None; }
  // The CRC-32 of every byte produced so far, in a checking pass.
  std::optional<std::uint32_t> crc() const { return crc_; }

 private:
  ChunkReader(ChunkPassInput input, ChunkDecompression decompression, bool with_crc);
  CodecErrorPtr fail_here(ErrorCode code, std::string message) const;

  ChunkPassInput input_;
  ChunkDecompression decompression_;
  std::vector<std::uint8_t> output_;
  std::optional<std::uint32_t> crc_;
  std::uint64_t consumed_ = 0;
  std::uint64_t produced_ = 0;
  bool frame_ended_ = false;
  bool finished_ = false;
};

}  // namespace dravon::batch
