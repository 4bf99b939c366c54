// Chunk decompression: bounded pieces, size checks, CRC, frames and budget.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravon/batch/chunk_reader.hpp"
#include "dravon/text.hpp"

namespace {

using dravon::ErrorCode;
using dravon::batch::ChunkDecompression;
using dravon::batch::ChunkPassInput;
using dravon::batch::ChunkPiece;
using dravon::batch::ChunkReader;
using dravon::batch::StepBudget;
using Bytes = std::vector<std::uint8_t>;

// Tests ChunkReader and ChunkDecompression without a file: opening by compression name and zstd
// window log, and decompressing the records region of a ChunkPassInput step by step under a
// StepBudget. Helpers make real zstd and LZ4 frames, wrap them between filler bytes, and walk
// calls decompress_step until End or a failure, checking every Data piece's size and joining the
// output. Tests compare output, produced and consumed counts and the CRC with libdeflate, and
// check that size mismatches, broken frames and window limits fail with the chunk ordinal. pattern
// fills bytes from a linear congruential generator, each byte kept in 0..8 so the data compresses.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // Compressible but not trivial.
    b[i] = static_cast<std::uint8_t>((x >> 24) % 7 + (i / 100) % 3);
  }
  return b;
}

Bytes zstd_frame(const Bytes& data, bool checksum = false) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // A frame with the checksum flag ends in four extra bytes; one failure case cuts exactly those
  // off.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound is the largest output one call can produce, so the buffer suffices and is
  // then cut to the real length n.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame that declares a 2^27-byte window and no content size.
Bytes zstd_wide_window_frame(const Bytes& data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // The first call feeds all input; the loop then finishes the frame with ZSTD_e_end until it
  // reports nothing left to flush.
  std::size_t rc = ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
  EXPECT_FALSE(ZSTD_isError(rc));
  do {
    rc = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(rc));
  } while (rc != 0);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

Bytes lz4_frame(const Bytes& data) {
  // Default LZ4 frame preferences (nullptr); the buffer is sized to the bound for them.
  Bytes out(LZ4F_compressFrameBound(data.size(), nullptr));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The compressed records sit between a head and a tail of other bytes, as
// they do inside a Chunk record.
ChunkPassInput chunk(const std::string& compression, const Bytes& records, std::uint64_t size,
                     std::uint32_t window_log = 27) {
  ChunkPassInput in;
  // Five 0xEE bytes before and three 0xDD bytes after the records, which occupy [5, 5 + size);
  // reading any filler as records would corrupt the output.
  in.chunk_bytes = concat({Bytes(5, 0xEE), records, Bytes(3, 0xDD)});
  in.records_start = 5;
  in.records_end = 5 + records.size();
  in.compression = compression;
  // Every failure below is expected to carry this ordinal 4.
  in.chunk_ordinal = 4;
  // The advertised decompressed size, which tests set above or below the real size to provoke
  // mismatches.
  in.uncompressed_size = size;
  in.zstd_window_log = window_log;
  return in;
}

// What one walk saw: the joined output, each Data piece's size, the first error if any, and how
// many times the budget ran out.
struct Walk {
  Bytes data;
  std::vector<std::size_t> pieces;
  dravon::CodecErrorPtr error;
  int budget_pauses = 0;
};

// Drives a reader to its end or first failure; each step gets a fresh budget.
Walk walk(ChunkReader& r, StepBudget per_step = {8u << 20, 4096}) {
  Walk w;
  StepBudget b = per_step;
  // A million steps bound the loop so a reader that never ends fails the test instead of hanging
  // it.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto piece = r.decompress_step(b);
    if (!piece.ok()) {
      w.error = piece.take_error();
      return w;
    }
    switch (piece->kind) {
      case ChunkPiece::Kind::End:
        return w;
      // The reader paused; the next step starts with a fresh copy of the per-step budget.
      case ChunkPiece::Kind::BudgetSpent:
        ++w.budget_pauses;
        b = per_step;
        break;
      case ChunkPiece::Kind::Data:
        // Every Data piece must be non-empty and at most kChunkOutputWindow bytes.
        EXPECT_GE(piece->data.size(), 1u);
        EXPECT_LE(piece->data.size(), dravon::batch::kChunkOutputWindow);
        w.pieces.push_back(piece->data.size());
        w.data.insert(w.data.end(), piece->data.begin(), piece->data.end());
        break;
    }
  }
  ADD_FAILURE() << "reader never ended";
  return w;
}

// Opens a reader or aborts, since later steps cannot go on without one; with_crc asks the reader
// to compute the CRC of its output.
ChunkReader open_ok(ChunkPassInput in, bool with_crc = true) {
  auto r = ChunkReader::open(std::move(in), with_crc);
  if (!r.ok()) {
    ADD_FAILURE() << r.error()->to_string();
    std::abort();
  }
  return std::move(r).value();
}

// CRC-32 computed independently by libdeflate, to compare with the reader's crc().
std::uint32_t crc_of(const Bytes& b) { return libdeflate_crc32(0, b.data(), b.size()); }

TEST(ChunkDecompressionOpen, RefusesUnknownNamesExactly) {
  // Names are matched exactly: a different case, a trailing space or newline all make a name
  // unknown, and the error quotes it with quote_debug.
  for (const char* name : {"LZ4", "zstd ", "gzip", "lz4\n", "Zstd"}) {
    auto d = ChunkDecompression::open(name, 27);
    ASSERT_FALSE(d.ok()) << name;
    EXPECT_EQ(d.error()->code, ErrorCode::unsupported_mcap_layout);
    EXPECT_EQ(d.error()->message,
              std::string("chunk compression ") + dravon::text::quote_debug(name) + " is not supported");
  }
  auto d = ChunkDecompression::open("LZ4", 27);
  EXPECT_EQ(d.error()->message, "chunk compression \"LZ4\" is not supported");
  // Only these three names open; the empty name means stored records.
  for (const char* name : {"", "lz4", "zstd"}) EXPECT_TRUE(ChunkDecompression::open(name, 27).ok()) << name;
}

TEST(ChunkDecompressionOpen, WindowLogTheLibraryRefuses) {
  // Window logs the zstd library refuses (too small, too large, overflowing) surface as
  // corrupt_input with the library's own text.
  for (std::uint32_t log : {9u, 40u, 0xFFFFFFFFu}) {
    auto d = ChunkDecompression::open("zstd", log);
    ASSERT_FALSE(d.ok()) << log;
    EXPECT_EQ(d.error()->code, ErrorCode::corrupt_input);
    EXPECT_EQ(d.error()->message, "Zstandard decompression failed: Parameter is out of bound");
  }
  // Through the reader the failure names the chunk.
  auto r = ChunkReader::open(chunk("zstd", {}, 0, 9), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->chunk_ordinal, 4u);
}

TEST(ChunkReaderTest, StoredRecordsComeInBoundedPieces) {
  const Bytes data = pattern(150000);
  ChunkReader r = open_ok(chunk("", data, data.size()));
  Walk w = walk(r);
  ASSERT_EQ(w.error, nullptr) << w.error->to_string();
  EXPECT_EQ(w.data, data);
  // 150000 bytes come as two pieces of 65536 and a remainder of 150000 − 131072 = 18928.
  EXPECT_EQ(w.pieces, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_TRUE(r.finished());
  EXPECT_EQ(r.crc(), crc_of(data));
  // Once finished, every call answers End.
  StepBudget b{10, 10};
  EXPECT_EQ(r.decompress_step(b)->kind, ChunkPiece::Kind::End);
}

TEST(ChunkReaderTest, EmptyStoredChunkEndsAtOnce) {
  ChunkReader r = open_ok(chunk("", {}, 0));
  StepBudget b{1, 1};
  auto p = r.decompress_step(b);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kind, ChunkPiece::Kind::End);
  // The CRC-32 of no bytes is 0.
  EXPECT_EQ(r.crc(), 0u);
}

TEST(ChunkReaderTest, RoundTripsEveryCompression) {
  const Bytes data = pattern(300000, 7);
  // Split at 100000 bytes, so the two-frame cases join frames of 100000 and 200000 bytes.
  const Bytes half1(data.begin(), data.begin() + 100000), half2(data.begin() + 100000, data.end());
  struct Case {
    const char* name;
    std::string compression;
    Bytes records;
  } cases[] = {
      {"stored", "", data},
      {"zstd one frame", "zstd", zstd_frame(data, true)},
      {"zstd two frames", "zstd", concat({zstd_frame(half1), zstd_frame(half2)})},
      {"zstd with an empty frame between", "zstd",
       concat({zstd_frame(half1), zstd_frame({}), zstd_frame(half2)})},
      {"lz4 one frame", "lz4", lz4_frame(data)},
      {"lz4 two frames", "lz4", concat({lz4_frame(half1), lz4_frame(half2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r = open_ok(chunk(c.compression, c.records, data.size()));
    Walk w = walk(r);
    ASSERT_EQ(w.error, nullptr) << w.error->to_string();
    EXPECT_EQ(w.data, data);
    // consumed must equal the whole records region: every frame, the empty one included, is read
    // to its end.
    EXPECT_TRUE(r.frame_ended());
    EXPECT_EQ(r.produced(), data.size());
    EXPECT_EQ(r.consumed(), c.records.size());
    EXPECT_EQ(r.crc(), crc_of(data));
    // A second pass over the same bytes, without the CRC, gives them again.
    r.restart_pass(false);
    Walk again = walk(r);
    ASSERT_EQ(again.error, nullptr) << again.error->to_string();
    EXPECT_EQ(again.data, data);
    EXPECT_FALSE(r.crc().has_value());
  }
}

TEST(ChunkReaderTest, SizeAndStreamFailuresCarryTheOrdinal) {
  // 70000 bytes: an advertised size of data.size() − 1 = 69999 is exceeded by one byte, which
  // gives the "more than the 69999" message.
  const Bytes data = pattern(70000, 3);
  const Bytes small = pattern(1000, 4);
  const Bytes zc = zstd_frame(data, true);
  const Bytes lc = lz4_frame(data);
  Bytes corrupt_zstd = zc;
  corrupt_zstd[0] ^= 0xFF;
  Bytes corrupt_lz4 = lc;
  corrupt_lz4[0] ^= 0xFF;
  Bytes corrupt_body = zc;
  // Bytes 20 to 59 of the zstd frame XORed with 0x5A, for the check after the table.
  for (std::size_t i = 20; i < 60; ++i) corrupt_body[i] ^= 0x5A;
  const std::string ends = "chunk body ends before its advertised decompressed size";
  // Each case sets the records, the advertised size and optionally the window log; an empty zstd
  // region fails with the "ends" message even when the advertised size is 0.
  struct Case {
    const char* name;
    std::string compression;
    Bytes records;
    std::uint64_t size;
    ErrorCode code;
    std::string message;
    std::uint32_t window_log = 27;
  } cases[] = {
      {"stored one byte more", "", data, data.size() - 1, ErrorCode::corrupt_input,
       "chunk produced more than the 69999 decompressed bytes it advertises"},
      {"stored one byte fewer", "", data, data.size() + 1, ErrorCode::corrupt_input, ends},
      {"zstd more than advertised", "zstd", zc, data.size() - 1, ErrorCode::corrupt_input,
       "chunk produced more than the 69999 decompressed bytes it advertises"},
      {"zstd fewer than advertised", "zstd", zc, data.size() + 10, ErrorCode::corrupt_input, ends},
      {"zstd truncated", "zstd", Bytes(zc.begin(), zc.begin() + zc.size() / 2), data.size(),
       ErrorCode::corrupt_input, ends},
      // All output is there, but the frame's checksum lies past the records.
      {"zstd frame end beyond the records", "zstd", Bytes(zc.begin(), zc.end() - 4), data.size(),
       ErrorCode::corrupt_input, ends},
      {"zstd bad magic", "zstd", corrupt_zstd, data.size(), ErrorCode::corrupt_input,
       "Zstandard decompression failed: Unknown frame descriptor"},
      {"zstd no bytes at all", "zstd", {}, 0, ErrorCode::corrupt_input, ends},
      {"lz4 bad magic", "lz4", corrupt_lz4, data.size(), ErrorCode::corrupt_input,
       "LZ4 decompression failed: LZ4 error: ERROR_frameType_unknown"},
      {"lz4 truncated", "lz4", Bytes(lc.begin(), lc.begin() + lc.size() / 2), data.size(),
       ErrorCode::corrupt_input, ends},
      {"lz4 more than advertised", "lz4", lc, 1000, ErrorCode::corrupt_input,
       "chunk produced more than the 1000 decompressed bytes it advertises"},
      {"zstd window too large", "zstd", zstd_wide_window_frame(data), data.size(), ErrorCode::corrupt_input,
       "Zstandard decompression failed: Frame requires too much memory for decoding", 20},
      // The context made ready for a further frame keeps the window limit.
      {"zstd second frame's window too large", "zstd", concat({zstd_frame(small), zstd_wide_window_frame(data)}),
       small.size() + data.size(), ErrorCode::corrupt_input,
       "Zstandard decompression failed: Frame requires too much memory for decoding", 20},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReader r = open_ok(chunk(c.compression, c.records, c.size, c.window_log));
    Walk w = walk(r);
    ASSERT_NE(w.error, nullptr);
    EXPECT_EQ(w.error->code, c.code);
    EXPECT_EQ(w.error->message, c.message);
    EXPECT_EQ(w.error->chunk_ordinal, 4u);
    // The reader attaches the ordinal but no file offset.
    EXPECT_FALSE(w.error->file_offset.has_value());
    // Never more than one byte beyond the advertised size is decompressed.
    EXPECT_LE(r.produced(), c.size + 1);
  }
  // Corrupt block data is named by the library too.
  ChunkReader r = open_ok(chunk("zstd", corrupt_body, data.size()));
  Walk w = walk(r);
  ASSERT_NE(w.error, nullptr);
  // The damaged block's text comes from the library and varies, so only the prefix is matched.
  EXPECT_EQ(w.error->message.rfind("Zstandard decompression failed: ", 0), 0u) << w.error->message;
}

TEST(ChunkReaderTest, WideWindowPassesWithinTheLimit) {
  const Bytes data = pattern(200000, 5);
  // A frame declaring a 2^27-byte window passes when the reader allows window log 27.
  ChunkReader r = open_ok(chunk("zstd", zstd_wide_window_frame(data), data.size(), 27));
  Walk w = walk(r);
  ASSERT_EQ(w.error, nullptr) << w.error->to_string();
  EXPECT_EQ(w.data, data);
}

// A chunk of a hundred thousand empty frames must not hold one step: every
// frame is charged, so each call returns within its budget.
TEST(ChunkReaderTest, EmptyFramesAreChargedToTheBudget) {
  const Bytes empty = zstd_frame({});
  const Bytes tail = pattern(1000, 9);
  Bytes records;
  const std::size_t frames = 100000;
  records.reserve(frames * empty.size() + 200);
  for (std::size_t i = 0; i < frames; ++i) records.insert(records.end(), empty.begin(), empty.end());
  const Bytes last = zstd_frame(tail);
  records.insert(records.end(), last.begin(), last.end());

  // 100000 empty frames and then one frame of 1000 bytes; the advertised size is only the last
  // frame's.
  ChunkReader r = open_ok(chunk("zstd", records, tail.size()));
  StepBudget b{8u << 20, 4096};
  auto first = r.decompress_step(b);
  ASSERT_TRUE(first.ok());
  // With 4096 records per step, the first step consumes exactly 4096 empty frames, spends every
  // record and returns BudgetSpent without data.
  EXPECT_EQ(first->kind, ChunkPiece::Kind::BudgetSpent);
  EXPECT_EQ(b.records, 0u);
  EXPECT_EQ(r.consumed(), 4096 * empty.size());

  Walk w = walk(r);
  ASSERT_EQ(w.error, nullptr) << w.error->to_string();
  EXPECT_EQ(w.data, tail);
  // After the first step 95904 empty frames remain: 23 steps of 4096 each end in a pause (94208
  // frames), and the next handles the last 1696 and the data frame, so (100000 − 4096) / 4096 =
  // 23.
  EXPECT_EQ(w.budget_pauses, static_cast<int>((frames - 4096) / 4096));

  // The same holds for LZ4.
  const Bytes lz_empty = lz4_frame({});
  Bytes lz_records;
  for (std::size_t i = 0; i < 10000; ++i) lz_records.insert(lz_records.end(), lz_empty.begin(), lz_empty.end());
  const Bytes lz_last = lz4_frame(tail);
  lz_records.insert(lz_records.end(), lz_last.begin(), lz_last.end());
  ChunkReader lr = open_ok(chunk("lz4", lz_records, tail.size()));
  StepBudget lb{8u << 20, 100};
  // LZ4 empty frames are charged too, 100 per step here.
  EXPECT_EQ(lr.decompress_step(lb)->kind, ChunkPiece::Kind::BudgetSpent);
  EXPECT_EQ(lr.consumed(), 100 * lz_empty.size());
  Walk lw = walk(lr, {8u << 20, 100});
  ASSERT_EQ(lw.error, nullptr) << lw.error->to_string();
  EXPECT_EQ(lw.data, tail);
  // 9900 empty frames remain after the first step: exactly 99 steps of 100, each ending in a
  // pause.
  EXPECT_EQ(lw.budget_pauses, 99);
}

TEST(ChunkReaderTest, ByteBudgetBoundsEachStep) {
  const Bytes data = pattern(200000, 11);
  ChunkReader r = open_ok(chunk("zstd", zstd_frame(data), data.size()));
  // A one-byte budget still yields one Data piece before the budget is reported spent, so each
  // step makes progress.
  StepBudget b{1, 4096};
  auto p = r.decompress_step(b);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->kind, ChunkPiece::Kind::Data);
  // The piece spent the whole byte budget, so the next step with the same budget pauses.
  EXPECT_EQ(b.bytes, 0u);
  auto q = r.decompress_step(b);
  EXPECT_EQ(q->kind, ChunkPiece::Kind::BudgetSpent);
  Walk w = walk(r, {1, 4096});
  ASSERT_EQ(w.error, nullptr);
  // The first piece and the rest of the walk together give every byte exactly once.
  EXPECT_EQ(p->data.size() + w.data.size(), data.size());
}

}  // namespace
