// Whole indexed MCAP files built in memory, with chunks holding real records
// (stored, zstd or lz4), their message indexes, and a summary; every part can
// be made to lie, for the cursor's integrity checks. Also: CDR payloads, a
// drive loop over a cursor and the published batches as plain values.
#pragma once

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravon/batch/cursor.hpp"
#include "mcap/read.hpp"
#include "nanoarrow/nanoarrow.h"
#include "scan_helpers.hpp"

namespace cursor_test {

// A Message record body holds the channel id, a sequence of 0, the log time, the publish time and
// then the payload bytes.
inline Bytes message_record(std::uint16_t channel, std::uint64_t log_time, std::uint64_t publish_time,
                            const Bytes& payload) {
  Bytes b;
  b.u16(channel).u32(0).u64(log_time).u64(publish_time).raw(payload);
  return record(mcap::opcode::Message, b);
}

// A little-endian CDR payload: the encapsulation header, then values aligned
// to their size from the end of the header.
struct Cdr {
  Bytes b;
  Cdr() { b.u8(0).u8(1).u8(0).u8(0); }
  // Pads with zeros until the offset past the 4-byte header is a multiple of n. For example, after
  // the header and one i32 the size is 8, so align(8) adds 4 bytes and the next i64 starts at byte
  // 12.
  Cdr& align(std::size_t n) {
    while ((b.size() - 4) % n != 0) b.u8(0);
    return *this;
  }
  Cdr& i32(std::int32_t v) {
    align(4).b.u32(static_cast<std::uint32_t>(v));
    return *this;
  }
  Cdr& u32(std::uint32_t v) {
    align(4).b.u32(v);
    return *this;
  }
  Cdr& i64(std::int64_t v) {
    align(8).b.u64(static_cast<std::uint64_t>(v));
    return *this;
  }
  Cdr& f64(double v) {
    std::uint64_t bits;
    // memcpy takes the double's bit pattern without an aliasing cast, and the bits are then
    // written like any u64.
    std::memcpy(&bits, &v, 8);
    align(8).b.u64(bits);
    return *this;
  }
  // The u32 length counts the terminating NUL, so "ab" is written as the length 3 followed by 'a',
  // 'b' and 0. The length is aligned to 4, but the bytes are not aligned.
  Cdr& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    b.raw(s).u8(0);
    return *this;
  }
};

// Says how one chunk is written and which stored or indexed values are overridden. Every optional
// left empty gets the value computed from the records.
struct ChunkSpec {
  std::string compression;  // "", "zstd" or "lz4"
  std::vector<Bytes> records;
  // When this is false and crc is empty, the Chunk record stores a CRC of 0.
  bool with_crc = true;
  std::optional<std::uint32_t> crc;                        // stored CRC instead of the right one
  std::optional<std::uint64_t> stored_uncompressed_size;   // in the Chunk record
  Bytes after;                                             // inside the chunk's range, after the Chunk record
  std::optional<std::string> index_compression;            // in the ChunkIndex
  std::optional<std::uint64_t> index_compressed_size;
  std::optional<std::uint64_t> index_uncompressed_size;
  // A positive change appends (0, 0) entries to that channel's MessageIndex, and a negative one
  // drops entries from its end. A channel named here that ends up with no entries gets neither a
  // MessageIndex record nor an offset in the ChunkIndex.
  std::map<std::uint16_t, std::int64_t> index_count_change;  // message index entries added per channel
  // Overrides only the start and end times written in the ChunkIndex; the Chunk record keeps the
  // times taken from its messages.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> index_times;
};

inline ChunkSpec chunk_of(std::string compression) {
  ChunkSpec c;
  c.compression = std::move(compression);
  return c;
}

struct McapFile {
  std::vector<Bytes> schemas;   // Schema record bodies
  std::vector<Bytes> channels;  // Channel record bodies
  std::vector<ChunkSpec> chunks;
  bool statistics = true;

  struct Built {
    File bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges;  // Chunk record offset, range length
  };

  // Writes the magic and the Header. Then, for each chunk, it writes the Chunk record, its `after`
  // bytes and its MessageIndex records. After that come DataEnd, the summary (Schemas, Channels,
  // ChunkIndexes, Statistics) and the Footer, with the magic again at the end.
  Built build_with_ranges() const {
    Built out;
    Bytes f;
    f.raw(std::string_view("\x89MCAP0\r\n", 8));
    f.raw(record(mcap::opcode::Header, Bytes().str("ros2").str("test")));
    std::vector<Bytes> indexes;
    std::map<std::uint16_t, std::uint64_t> totals;
    std::uint64_t all = 0;
    for (const ChunkSpec& c : chunks) {
      Bytes plain;
      std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> entries;
      std::uint64_t start = UINT64_MAX, end = 0;
      for (const Bytes& r : c.records) {
        // Only records long enough for a full message header are indexed: 9 bytes of opcode and
        // length, plus 22 bytes of channel, sequence and two times. The channel is read
        // little-endian at byte 9, and the log time at byte 15, past the 4-byte sequence.
        if (r.v[0] == mcap::opcode::Message && r.size() >= 9 + 22) {  // a whole message header
          const std::uint16_t ch = static_cast<std::uint16_t>(r.v[9] | (r.v[10] << 8));
          std::uint64_t t = 0;
          for (int i = 7; i >= 0; --i) t = (t << 8) | r.v[15 + i];
          // Each index entry pairs the log time with the record's offset inside the uncompressed
          // records, not inside the file.
          entries[ch].emplace_back(t, plain.size());
          start = std::min(start, t);
          end = std::max(end, t);
        }
        plain.raw(r);
      }
      // A chunk with no indexed message gets 0 for both its start and end times.
      if (start == UINT64_MAX) start = 0;
      Bytes packed;
      if (c.compression == "zstd") {
        packed.v.resize(ZSTD_compressBound(plain.size()));
        // The buffer is sized to the compression bound and then cut down to the bytes actually
        // written. Compression runs at level 3.
        packed.v.resize(ZSTD_compress(packed.v.data(), packed.v.size(), plain.v.data(), plain.size(), 3));
      } else if (c.compression == "lz4") {
        packed.v.resize(LZ4F_compressFrameBound(plain.size(), nullptr));
        packed.v.resize(LZ4F_compressFrame(packed.v.data(), packed.v.size(), plain.v.data(), plain.size(), nullptr));
      } else {
        packed = plain;
      }
      // An explicit crc wins. Otherwise the CRC covers the uncompressed records whatever the
      // compression, or is 0 when with_crc is false.
      const std::uint32_t crc = c.crc.value_or(c.with_crc ? mcap::crc32(plain.view()) : 0);
      Bytes body;
      // The stored uncompressed size can be overridden, but the compression string is always the
      // real one; only the ChunkIndex copy can be changed, through index_compression.
      body.u64(start).u64(end).u64(c.stored_uncompressed_size.value_or(plain.size())).u32(crc).str(c.compression);
      body.u64(packed.size()).raw(packed);
      const std::uint64_t chunk_at = f.size();
      f.raw(record(mcap::opcode::Chunk, body));
      f.raw(c.after);
      // The chunk's range runs from the Chunk record to the end of `after`, so bytes placed after
      // the record count as part of the chunk.
      const std::uint64_t chunk_length = f.size() - chunk_at;
      out.chunk_ranges.emplace_back(chunk_at, chunk_length);
      // Creates an empty entry list for every channel named in index_count_change. This lets a
      // channel with no messages in this chunk still receive fake entries.
      for (const auto& [ch, delta] : c.index_count_change) entries[ch];
      Bytes offsets;
      const std::uint64_t index_at = f.size();
      for (auto& [ch, list] : entries) {
        // For example, three messages on channel 1 with a change of -1 give want = 2, so the last
        // entry is dropped. A change of +2 on a channel with no messages gives two (0, 0) entries.
        std::int64_t want = static_cast<std::int64_t>(list.size()) + (c.index_count_change.contains(ch) ? c.index_count_change.at(ch) : 0);
        while (static_cast<std::int64_t>(list.size()) < want) list.emplace_back(0, 0);
        while (static_cast<std::int64_t>(list.size()) > want) list.pop_back();
        if (list.empty() && c.index_count_change.contains(ch)) continue;  // no message index at all
        offsets.u16(ch).u64(f.size());
        Bytes idx;
        for (auto [t, o] : list) idx.u64(t).u64(o);
        f.raw(record(mcap::opcode::MessageIndex, Bytes().u16(ch).section(idx)));
        // Statistics counts come from the index entries as written, so fake entries also change
        // the per-channel counts and the total.
        totals[ch] += list.size();
        all += list.size();
      }
      Bytes ci;
      const auto times = c.index_times.value_or(std::make_pair(start, end));
      ci.u64(times.first).u64(times.second).u64(chunk_at).u64(chunk_length).section(offsets);
      // The message index length covers every byte written since the chunk's range ended, which is
      // exactly this chunk's MessageIndex records.
      ci.u64(f.size() - index_at).str(c.index_compression.value_or(c.compression));
      ci.u64(c.index_compressed_size.value_or(packed.size()))
          .u64(c.index_uncompressed_size.value_or(plain.size()));
      indexes.push_back(ci);
    }
    // DataEnd carries a data-section CRC of 0.
    f.raw(record(mcap::opcode::DataEnd, Bytes().u32(0)));
    const std::uint64_t summary_start = f.size();
    for (const Bytes& s : schemas) f.raw(record(mcap::opcode::Schema, s));
    for (const Bytes& c : channels) f.raw(record(mcap::opcode::Channel, c));
    for (const Bytes& ci : indexes) f.raw(record(mcap::opcode::ChunkIndex, ci));
    if (statistics) {
      Bytes map;
      for (auto [ch, n] : totals) map.u16(ch).u64(n);
      Bytes st;
      // The Statistics body holds the message count, schema count and channel count, then
      // attachment and metadata counts of 0, the chunk count, start and end times of 0, and the
      // per-channel message counts.
      st.u64(all).u16(static_cast<std::uint16_t>(schemas.size())).u32(static_cast<std::uint32_t>(channels.size()));
      st.u32(0).u32(0).u32(static_cast<std::uint32_t>(chunks.size())).u64(0).u64(0).section(map);
      f.raw(record(mcap::opcode::Statistics, st));
    }
    // The Footer holds its opcode, a record length of 20, the summary start and a summary offset
    // start of 0. The summary CRC then covers everything from summary_start through these footer
    // fields.
    f.u8(mcap::opcode::Footer).u64(20).u64(summary_start).u64(0);
    f.u32(mcap::crc32(mcap::ByteView(f.v.data() + summary_start, f.size() - summary_start)));
    f.raw(std::string_view("\x89MCAP0\r\n", 8));
    out.bytes = std::move(f.v);
    return out;
  }
  File build() const { return build_with_ranges().bytes; }
};

// ---------------------------------------------------------------------------
// Driving a cursor

using dravon::batch::ChannelCursor;
using dravon::batch::CursorConfig;
using dravon::batch::StepBudget;
using dravon::batch::StepEvent;
namespace ev = dravon::batch::step_event;

// This is the default budget for run_cursor and read_file.
inline constexpr StepBudget kStepBudget{8u << 20, 4096};

// One column of a batch as text: integers and floats in decimal, texts as
// they are, null as "null"; nested values as "?".
using Column = std::vector<std::string>;

// Holds one batch's content read back: the row numbers from child 0, the timestamps from child 1
// and every later child as text. run_cursor fills in sequence from the batch's ticket.
struct BatchValues {
  std::vector<std::uint64_t> rows;
  std::vector<std::optional<std::int64_t>> timestamps;
  std::vector<Column> columns;  // value columns in order
  std::uint64_t sequence = 0;
};

// Fully validates a published batch against its schema and reads it.
inline BatchValues read_batch(const dravon::batch::PublishedBatch& batch) {
  BatchValues out;
  const ArrowSchema& schema = *batch.schema->schema.get();
  const ArrowArray& array = *batch.array.get();
  ArrowError error;
  ArrowArrayView view;
  // Each check uses EXPECT rather than ASSERT, so a broken batch is reported and reading carries
  // on.
  EXPECT_EQ(ArrowArrayViewInitFromSchema(&view, &schema, &error), NANOARROW_OK) << error.message;
  EXPECT_EQ(ArrowArrayViewSetArray(&view, &array, &error), NANOARROW_OK) << error.message;
  EXPECT_EQ(ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &error), NANOARROW_OK) << error.message;
  EXPECT_EQ(array.length, batch.rows);
  // Child 0 is the row number column and child 1 the timestamp column, so value columns start at
  // child 2.
  EXPECT_GE(view.n_children, 2);
  for (std::int64_t i = 0; i < array.length; ++i) {
    // Row numbers must never be null, while a null timestamp is kept as nullopt.
    EXPECT_FALSE(ArrowArrayViewIsNull(view.children[0], i));
    out.rows.push_back(ArrowArrayViewGetUIntUnsafe(view.children[0], i));
    if (ArrowArrayViewIsNull(view.children[1], i)) {
      out.timestamps.push_back(std::nullopt);
    } else {
      out.timestamps.push_back(ArrowArrayViewGetIntUnsafe(view.children[1], i));
    }
  }
  for (std::int64_t c = 2; c < view.n_children; ++c) {
    const ArrowArrayView* col = view.children[c];
    Column values;
    for (std::int64_t i = 0; i < array.length; ++i) {
      if (ArrowArrayViewIsNull(col, i)) {
        values.push_back("null");
        continue;
      }
      switch (col->storage_type) {
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64:
          values.push_back(std::to_string(ArrowArrayViewGetIntUnsafe(col, i)));
          break;
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64:
          values.push_back(std::to_string(ArrowArrayViewGetUIntUnsafe(col, i)));
          break;
        case NANOARROW_TYPE_BOOL:
          // Booleans are read through the integer getter, so any set bit gives "true".
          values.push_back(ArrowArrayViewGetIntUnsafe(col, i) ? "true" : "false");
          break;
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE:
          // std::to_string prints six decimals, so 1.5 becomes "1.500000".
          values.push_back(std::to_string(ArrowArrayViewGetDoubleUnsafe(col, i)));
          break;
        case NANOARROW_TYPE_STRING: {
          ArrowStringView s = ArrowArrayViewGetStringUnsafe(col, i);
          values.emplace_back(s.data, static_cast<std::size_t>(s.size_bytes));
          break;
        }
        default:
          values.push_back("?");
      }
    }
    out.columns.push_back(std::move(values));
  }
  // Frees what the view allocated when it was initialised from the schema.
  ArrowArrayViewReset(&view);
  return out;
}

// Records everything seen while driving one cursor: the single schema event, the batches as
// values, every byte request in order, the yield count, and either done or the error that stopped
// the run.
struct CursorRun {
  std::shared_ptr<const dravon::batch::PublishedSchema> schema;
  std::vector<BatchValues> batches;
  std::vector<dravon::batch::ByteRequest> requests;
  int yields = 0;
  dravon::CodecErrorPtr error;  // null when the cursor completed
  bool done = false;

  // Every row number, timestamp and column value of all batches, in order.
  std::vector<std::uint64_t> rows() const {
    std::vector<std::uint64_t> out;
    for (const auto& b : batches) out.insert(out.end(), b.rows.begin(), b.rows.end());
    return out;
  }
  std::vector<std::optional<std::int64_t>> timestamps() const {
    std::vector<std::optional<std::int64_t>> out;
    for (const auto& b : batches) out.insert(out.end(), b.timestamps.begin(), b.timestamps.end());
    return out;
  }
  // A batch with fewer value columns than i + 1 adds nothing to the result.
  Column column(std::size_t i) const {
    Column out;
    for (const auto& b : batches) {
      if (i < b.columns.size()) out.insert(out.end(), b.columns[i].begin(), b.columns[i].end());
    }
    return out;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.rows.size());
    return out;
  }
};

// Steps the cursor to its end, answering every request from `file` and
// releasing every batch.
inline CursorRun run_cursor(ChannelCursor& cursor, const File& file, StepBudget budget = kStepBudget) {
  CursorRun run;
  // After ten million steps without Done or an error, the loop gives up and fails the test instead
  // of hanging.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    StepEvent e = cursor.step(budget);
    if (auto* need = std::get_if<ev::NeedBytes>(&e)) {
      run.requests.push_back(need->request);
      const auto& r = need->request;
      // Each request is answered at once with exactly the file bytes [offset, offset + length). A
      // failed supply ends the run with that error.
      auto ok = cursor.supply(r, File(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                      file.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length)));
      if (!ok.ok()) {
        run.error = ok.take_error();
        return run;
      }
    } else if (std::holds_alternative<ev::Yield>(e)) {
      ++run.yields;
    } else if (auto* s = std::get_if<ev::Schema>(&e)) {
      EXPECT_EQ(run.schema, nullptr) << "a second schema event";
      run.schema = s->schema;
    } else if (auto* b = std::get_if<ev::Batch>(&e)) {
      // Each batch is read, its ticket's sequence recorded and the ticket released before the next
      // step.
      run.batches.push_back(read_batch(*b->batch));
      run.batches.back().sequence = b->ticket.sequence;
      EXPECT_TRUE(cursor.release(b->ticket).ok());
    } else if (std::holds_alternative<ev::Done>(e)) {
      run.done = true;
      // Done must leave the cursor in the Completed phase.
      EXPECT_EQ(cursor.phase(), dravon::batch::CursorPhase::Completed);
      return run;
    } else {
      // Any event not matched above is taken as the Error alternative, and its error ends the run.
      run.error = std::move(std::get<ev::Error>(e).error);
      return run;
    }
  }
  ADD_FAILURE() << "the cursor never stopped";
  return run;
}

// Selects the channel by id, defaulting to channel 1, and sets fixed base names for the timestamp
// and row number columns.
inline CursorConfig cursor_config(std::uint64_t file_size, std::uint16_t channel = 1) {
  CursorConfig c;
  c.channel = dravon::batch::channel_selector::ChannelId{channel};
  c.file_size = file_size;
  c.timestamp_column_base = "_index";
  c.row_number_column_base = "_row";
  return c;
}

inline CursorRun read_file(const File& file, CursorConfig config, StepBudget budget = kStepBudget) {
  // If opening fails, the run holds only that error, with no requests, no batches and done left
  // false.
  auto opened = ChannelCursor::open(std::move(config), 0, 0);
  if (!opened.ok()) {
    CursorRun run;
    run.error = opened.take_error();
    return run;
  }
  return run_cursor(*opened, file, budget);
}

inline std::string describe(const dravon::CodecErrorPtr& e) { return e ? e->to_string() : "no error"; }

// The names of a struct schema's children.
inline std::vector<std::string> field_names(const ArrowSchema& schema) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < schema.n_children; ++i) out.emplace_back(schema.children[i]->name);
  return out;
}

}  // namespace cursor_test
