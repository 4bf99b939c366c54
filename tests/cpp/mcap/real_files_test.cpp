// Real files written by the `mcap` Python writer (make_fixtures.py): framed
// and decoded here, they must give exactly the records that package's own
// reader reports, whatever the sizes of the pieces the bytes come in.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "dravon/batch/mcap_input.hpp"
#include "mcap/read.hpp"

using namespace dravon;
using namespace dravon::batch;
using nlohmann::json;

namespace {

// The fixtures are found next to this source file through __FILE__, so the tests need the source
// tree where it was at build time.
const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path() / "data";
// Each name is also a key into expected_records.json.
const char* const kFiles[] = {"unchunked.mcap", "none_256.mcap", "zstd_1024.mcap", "lz4_4096.mcap",
                              "zstd_512_nocrc.mcap"};

// Reads the whole file as bytes; a missing file gives an empty vector, which the size assertions
// in the tests then catch.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Parsed on first use, because the local static is initialised once, and shared by every test
// after that.
const json& expected() {
  static const json j = [] {
    std::ifstream in(kData / "expected_records.json");
    return json::parse(in);
  }();
  return j;
}

// Payloads are compared by length and CRC-32 instead of by content, which keeps the expected JSON
// small.
json bytes_json(mcap::ByteView v) { return json{{"len", v.size()}, {"crc", mcap::crc32(v)}}; }

// Each entry becomes a [key, value] pair in the map's iteration order, which must match the order
// in the expected JSON.
json map_json(const mcap::StringMap& m) {
  json a = json::array();
  for (const auto& [k, v] : m) a.push_back(json::array({k, v}));
  return a;
}

json map_json(const mcap::U16U64Map& m) {
  json a = json::array();
  for (const auto& [k, v] : m) a.push_back(json::array({k, v}));
  return a;
}

// The fields under the names the Python package gives them.
json describe(const mcap::ParsedRecord& rec) {
  // Visits the parsed alternative and picks a branch at compile time. Any alternative not named
  // below falls to the last branch, which shows its raw body.
  return std::visit(
      [](const auto& r) -> json {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, mcap::Header>) {
          return {{"profile", r.profile}, {"library", r.library}};
        } else if constexpr (std::is_same_v<R, mcap::Footer>) {
          return {{"summary_start", r.summary_start},
                  {"summary_offset_start", r.summary_offset_start},
                  {"summary_crc", r.summary_crc}};
        } else if constexpr (std::is_same_v<R, mcap::Schema>) {
          return {{"id", r.id}, {"name", r.name}, {"encoding", r.encoding}, {"data", bytes_json(r.data)}};
        } else if constexpr (std::is_same_v<R, mcap::Channel>) {
          return {{"id", r.id},
                  {"schema_id", r.schema_id},
                  {"topic", r.topic},
                  {"message_encoding", r.message_encoding},
                  {"metadata", map_json(r.metadata)}};
        } else if constexpr (std::is_same_v<R, mcap::Message>) {
          return {{"channel_id", r.channel_id},
                  {"sequence", r.sequence},
                  {"log_time", r.log_time},
                  {"publish_time", r.publish_time},
                  {"data", bytes_json(r.data)}};
        } else if constexpr (std::is_same_v<R, mcap::Chunk>) {
          // The chunk's stored, possibly compressed, bytes appear under "data".
          return {{"message_start_time", r.message_start_time}, {"message_end_time", r.message_end_time},
                  {"uncompressed_size", r.uncompressed_size},   {"uncompressed_crc", r.uncompressed_crc},
                  {"compression", r.compression},               {"data", bytes_json(r.records)}};
        } else if constexpr (std::is_same_v<R, mcap::MessageIndex>) {
          json entries = json::array();
          // Index entries are [log_time, offset] pairs, kept in the order the record holds them.
          for (const auto& e : r.records) entries.push_back(json::array({e.log_time, e.offset}));
          return {{"channel_id", r.channel_id}, {"records", entries}};
        } else if constexpr (std::is_same_v<R, mcap::ChunkIndex>) {
          return {{"message_start_time", r.message_start_time},
                  {"message_end_time", r.message_end_time},
                  {"chunk_start_offset", r.chunk_start_offset},
                  {"chunk_length", r.chunk_length},
                  {"message_index_offsets", map_json(r.message_index_offsets)},
                  {"message_index_length", r.message_index_length},
                  {"compression", r.compression},
                  {"compressed_size", r.compressed_size},
                  {"uncompressed_size", r.uncompressed_size}};
        } else if constexpr (std::is_same_v<R, mcap::Attachment>) {
          return {{"log_time", r.log_time},
                  {"create_time", r.create_time},
                  {"name", r.name},
                  {"media_type", r.media_type},
                  {"data", bytes_json(r.data)}};
        } else if constexpr (std::is_same_v<R, mcap::AttachmentIndex>) {
          return {{"offset", r.offset},           {"length", r.length}, {"log_time", r.log_time},
                  {"create_time", r.create_time}, {"data_size", r.data_size}, {"name", r.name},
                  {"media_type", r.media_type}};
        } else if constexpr (std::is_same_v<R, mcap::Statistics>) {
          return {{"message_count", r.message_count},
                  {"schema_count", r.schema_count},
                  {"channel_count", r.channel_count},
                  {"attachment_count", r.attachment_count},
                  {"metadata_count", r.metadata_count},
                  {"chunk_count", r.chunk_count},
                  {"message_start_time", r.message_start_time},
                  {"message_end_time", r.message_end_time},
                  {"channel_message_counts", map_json(r.channel_message_counts)}};
        } else if constexpr (std::is_same_v<R, mcap::Metadata>) {
          return {{"name", r.name}, {"metadata", map_json(r.metadata)}};
        } else if constexpr (std::is_same_v<R, mcap::MetadataIndex>) {
          return {{"offset", r.offset}, {"length", r.length}, {"name", r.name}};
        } else if constexpr (std::is_same_v<R, mcap::SummaryOffset>) {
          return {{"group_opcode", r.group_opcode}, {"group_start", r.group_start}, {"group_length", r.group_length}};
        } else if constexpr (std::is_same_v<R, mcap::DataEnd>) {
          return {{"data_section_crc", r.data_section_crc}};
        } else {
          return {{"unknown", bytes_json(r.body)}};
        }
      },
      rec);
}

std::vector<std::uint8_t> decompress(const mcap::Chunk& c) {
  // The output is sized by the chunk's declared uncompressed size and then cut to the bytes
  // actually produced.
  std::vector<std::uint8_t> out(c.uncompressed_size);
  if (c.compression == "zstd") {
    size_t n = ZSTD_decompress(out.data(), out.size(), c.records.data(), c.records.size());
    // A zstd error counts as a test failure instead of stopping the run.
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
  } else if (c.compression == "lz4") {
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    size_t dst = out.size(), src = c.records.size();
    // dst goes in as the output capacity and comes back as the number of bytes written.
    LZ4F_decompress(ctx, out.data(), &dst, c.records.data(), &src, nullptr);
    LZ4F_freeDecompressionContext(ctx);
    out.resize(dst);
  } else {
    // Any other compression name, an empty one included, leaves the stored bytes as they are.
    out.assign(c.records.begin(), c.records.end());
  }
  return out;
}

struct FrameRun {
  json records = json::array();
  std::vector<std::uint64_t> offsets;  // stream offset of each record
  std::string error;                   // empty when the stream finished cleanly
  // Counts pump calls, the last one included.
  std::size_t steps = 0;
};

// Frames `stream` supplied in pieces of `piece` bytes under `per_step`
// budgets, decoding every record, and (with `inner`) the records of every chunk.
FrameRun frame(mcap::ByteView stream, std::size_t piece, StepBudget per_step, SourceContext context,
               std::uint64_t limit = 1 << 20, bool inner = true) {
  FrameRun run;
  // The context shows up in error text as "file" or "chunk" before "record parse failed".
  RecordSource src(limit, stream.size(), context);
  std::size_t at = 0, supplied = 0;
  // Bytes handed over by supply_view are only borrowed, so their copies are kept here until the
  // run returns.
  std::vector<std::vector<std::uint8_t>> keep;
  // Called for each framed record. A decode failure becomes a corrupt_input error that stops the
  // pump. A chunk is decompressed and its records are framed again with the same pieces and budget
  // in chunk context; inner stays true there, so nested chunks would expand too.
  auto on_record = [&](std::uint8_t op, mcap::ByteView body) -> CodecResult<void> {
    auto rec = mcap::decode_record(op, body);
    if (!rec.ok()) return error::codec_fail(ErrorCode::corrupt_input, "decode: " + rec.error().text());
    json j{{"op", op}, {"fields", describe(*rec)}};
    auto* chunk = std::get_if<mcap::Chunk>(&*rec);
    if (chunk && inner) {
      auto records = decompress(*chunk);
      FrameRun in = frame(mcap::ByteView(records.data(), records.size()), piece, per_step, SourceContext::chunk, limit);
      if (!in.error.empty()) return error::codec_fail(ErrorCode::corrupt_input, "inner: " + in.error);
      j["inner"] = in.records;
    }
    run.records.push_back(std::move(j));
    // Read inside the callback, this gives the offset of the record being answered, counted from
    // the start of the stream.
    run.offsets.push_back(src.record_offset());
    return {};
  };
  for (;;) {
    ++run.steps;
    // A new copy every step, because pump spends the budget it is given.
    StepBudget b = per_step;
    // The second argument becomes false once every byte has been supplied. That marks the end of
    // input, at which the source either finishes or reports a cut record.
    auto r = src.pump(b, at < stream.size(), on_record);
    if (!r.ok()) {
      run.error = r.error()->to_string();
      return run;
    }
    if (*r == PumpOutcome::Finished) return run;
    if (*r == PumpOutcome::NeedBytes) {
      // The last piece may be shorter than piece; with a piece of 1 GiB the whole stream goes in
      // at once.
      const std::size_t n = std::min(piece, stream.size() - at);
      // Owned copies and borrowed views in turn.
      if (supplied++ % 2 == 0) {
        src.supply(std::vector<std::uint8_t>(stream.begin() + at, stream.begin() + at + n));
      } else {
        keep.emplace_back(stream.begin() + at, stream.begin() + at + n);
        src.supply_view(mcap::ByteView(keep.back().data(), n));
      }
      at += n;
    }
  }
}

// The file's records after the leading magic.
mcap::ByteView records_of(const std::vector<std::uint8_t>& file) {
  // Skips the 8-byte leading magic. The trailing magic stays in the stream, after the Footer,
  // where the framer stops.
  return mcap::ByteView(file.data() + 8, file.size() - 8);
}

}  // namespace

TEST(RealFiles, FrameIntoTheWritersRecordsWhateverThePieceSizes) {
  // The sizes run from 1 byte, which splits every prefix, to 1 GiB, the whole stream in one piece.
  const std::size_t pieces[] = {1, 2, 7, 9, 10, 64, 333, 4096, 65536, std::size_t{1} << 30};
  // Budgets are {bytes, records}: a generous one, and a tight one of 50 bytes and 3 records that
  // forces many steps.
  const StepBudget budgets[] = {{std::uint64_t{1} << 30, 4096}, {50, 3}};
  for (const char* name : kFiles) {
    const auto file = read_file(kData / name);
    ASSERT_GT(file.size(), 8u) << name;
    const json& want = expected().at(name);
    for (std::size_t piece : pieces) {
      for (const auto& budget : budgets) {
        FrameRun run = frame(records_of(file), piece, budget, SourceContext::file);
        EXPECT_EQ(run.error, "") << name << " piece " << piece;
        ASSERT_EQ(run.records, want) << name << " piece " << piece << " budget " << budget.bytes;
      }
    }
  }
}

TEST(RealFiles, TruncationAtAndInsideEveryRecord) {
  const std::string cut = "corrupt_input: file record parse failed: MCAP file ended in the middle of a record";
  for (const char* name : kFiles) {
    const auto file = read_file(kData / name);
    const auto stream = records_of(file);
    // One run over the whole stream gives the offset at which each record starts.
    FrameRun whole = frame(stream, 1 << 30, {1 << 30, 4096}, SourceContext::file);
    ASSERT_EQ(whole.error, "");
    std::vector<std::uint64_t> bounds = whole.offsets;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      const std::uint64_t b = bounds[i];
      // Cutting at a record start must end cleanly with exactly the i records before it, and a cut
      // at 0 gives none. Chunks are not expanded here.
      FrameRun at = frame(stream.first(b), 4096, {1 << 30, 4096}, SourceContext::file, 1 << 20, false);
      EXPECT_EQ(at.error, "") << name << " cut at " << b;
      EXPECT_EQ(at.records.size(), i) << name << " cut at " << b;
      // The last record ends where the 8 bytes of trailing magic begin.
      const std::uint64_t next = i + 1 < bounds.size() ? bounds[i + 1] : stream.size() - 8;
      // The probes are one byte in, the last prefix byte, the first body byte, the middle and the
      // last byte. Probes that fall outside the record, as happens for short records, are skipped.
      for (std::uint64_t inside : {b + 1, b + 8, b + 9, (b + next) / 2, next - 1}) {
        if (inside <= b || inside >= next) continue;
        FrameRun r = frame(stream.first(inside), 4096, {1 << 30, 4096}, SourceContext::file, 1 << 20, false);
        EXPECT_EQ(r.error, cut) << name << " cut at " << inside;
      }
    }
  }
}

TEST(RealFiles, RecordLengthFieldsTooLargeOrTooSmall) {
  for (const char* name : kFiles) {
    const auto file = read_file(kData / name);
    const auto stream = records_of(file);
    const json& want = expected().at(name);
    FrameRun whole = frame(stream, 1 << 30, {1 << 30, 4096}, SourceContext::file);
    ASSERT_EQ(whole.error, "");
    for (std::uint64_t o : whole.offsets) {
      std::uint64_t length;
      // The 8-byte length follows the opcode byte.
      std::memcpy(&length, stream.data() + o + 1, 8);
      const std::uint8_t op = stream[o];
      auto with_length = [&](std::uint64_t l) {
        std::vector<std::uint8_t> s(stream.begin(), stream.end());
        std::memcpy(s.data() + o + 1, &l, 8);
        return s;
      };
      // One byte more than the stream holds.
      auto longer = with_length(stream.size() - o - 9 + 1);
      EXPECT_EQ(frame(mcap::ByteView(longer), 333, {1 << 30, 4096}, SourceContext::file, 1 << 20, false).error,
                "corrupt_input: file record parse failed: MCAP file ended in the middle of a record")
          << name << " @" << o;
      // Over the limit: refused at the prefix.
      auto over = with_length(100001);
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", op);
      EXPECT_EQ(frame(mcap::ByteView(over), 333, {1 << 30, 4096}, SourceContext::file, 100000, false).error,
                std::string("resource_limit: file record parse failed: record with opcode ") + hex +
                    " length exceeds limit: `100001`")
          << name << " @" << o;
      // One byte short: the records that come out are not the file's.
      if (length > 0) {
        // One byte short shifts all later framing by a byte. The run may fail or may frame
        // different records, so it only has to differ from the expected records.
        auto shorter = with_length(length - 1);
        FrameRun r = frame(mcap::ByteView(shorter), 333, {1 << 30, 4096}, SourceContext::file);
        EXPECT_TRUE(!r.error.empty() || r.records != want) << name << " @" << o;
      }
    }
  }
}

namespace {

// One count field inside a record body, with where it sits, how wide it is and what message a bad
// value should give.
struct LengthField {
  std::uint64_t at;     // position of the count within the body
  unsigned width;       // 4 or 8
  std::string kind;     // "string", "section", "schema", "chunk", "attachment"
};

// The offset just past a uint32-prefixed string or section that starts at at. It does no bounds
// check and relies on bodies framed from the real files.
std::uint64_t string_end(mcap::ByteView body, std::uint64_t at) {
  std::uint32_t n;
  std::memcpy(&n, body.data() + at, 4);
  return at + 4 + n;
}

// The counts inside a record body, found by walking its layout.
std::vector<LengthField> length_fields(std::uint8_t op, mcap::ByteView body) {
  std::vector<LengthField> f;
  auto str = [&](std::uint64_t at) {
    f.push_back({at, 4, "string"});
    return string_end(body, at);
  };
  auto section = [&](std::uint64_t at) {
    f.push_back({at, 4, "section"});
    return string_end(body, at);
  };
  switch (op) {
    case mcap::opcode::Header:
      str(str(0));
      break;
    case mcap::opcode::Schema:
      f.push_back({str(str(2)), 4, "schema"});
      break;
    case mcap::opcode::Channel:
      section(str(str(4)));
      break;
    case mcap::opcode::Chunk:
      // 28 fixed bytes come before the compression string; the 8-byte records length follows that
      // string.
      f.push_back({str(28), 8, "chunk"});
      break;
    case mcap::opcode::MessageIndex:
      section(2);
      break;
    case mcap::opcode::ChunkIndex:
      // The index offsets section is at 32, and 8 fixed bytes lie between it and the compression
      // string.
      str(section(32) + 8);
      break;
    case mcap::opcode::Attachment:
      f.push_back({str(str(16)), 8, "attachment"});
      break;
    case mcap::opcode::AttachmentIndex:
      str(str(40));
      break;
    case mcap::opcode::Statistics:
      section(42);
      break;
    case mcap::opcode::Metadata:
      section(str(0));
      break;
    case mcap::opcode::MetadataIndex:
      str(16);
      break;
  }
  return f;
}

}  // namespace

TEST(RealFiles, EveryCountInsideARecordIsCheckedAgainstTheBytesLeft) {
  std::size_t checked = 0;
  for (const char* name : kFiles) {
    const auto file = read_file(kData / name);
    const auto stream = records_of(file);
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> bodies;
    {
      RecordSource src(1 << 20, stream.size(), SourceContext::file);
      // The whole stream goes in as one borrowed view, and no more input is announced. Bodies are
      // copied because views into the source do not outlive this block.
      src.supply_view(stream);
      StepBudget b{1 << 30, 4096};
      ASSERT_TRUE(src.pump(b, false, [&](std::uint8_t op, mcap::ByteView body) -> CodecResult<void> {
                       bodies.emplace_back(op, std::vector<std::uint8_t>(body.begin(), body.end()));
                       return {};
                     }).ok());
    }
    for (const auto& [op, body] : bodies) {
      for (const auto& field : length_fields(op, mcap::ByteView(body))) {
        // The bytes after the count field; a 100-byte body with a 4-byte field at 40 leaves 56.
        const std::uint64_t left = body.size() - field.at - field.width;
        // Each field is tried with one more than the bytes left and with 0xFFFFFFFF; decoding must
        // fail on both.
        for (std::uint64_t count : {left + 1, std::uint64_t{0xFFFFFFFF}}) {
          auto bad = body;
          // Only the field's width in bytes is copied over the old count.
          std::memcpy(bad.data() + field.at, &count, field.width);
          auto r = mcap::decode_record(op, mcap::ByteView(bad));
          ASSERT_FALSE(r.ok()) << name << " op " << int(op) << " @" << field.at;
          // Most counts give the generic message; only the schema, chunk and attachment payload
          // counts report the sizes involved.
          std::string want = "Record parse failed";
          if (field.kind == "schema") {
            want = "Schema length (" + std::to_string(std::uint32_t(count)) + ") exceeds space in record (" +
                   std::to_string(left) + ")";
          } else if (field.kind == "chunk") {
            want = "Chunk length (" + std::to_string(count) + ") exceeds space in record (" + std::to_string(left) + ")";
          } else if (field.kind == "attachment") {
            // The space reported for an attachment is 4 less than the bytes after the field.
            want = "Attachment length (" + std::to_string(count) + ") exceeds space in record (" +
                   std::to_string(left - 4) + ")";
          }
          EXPECT_EQ(r.error().text(), want) << name << " op " << int(op) << " @" << field.at;
          ++checked;
        }
      }
    }
  }
  // Guards against the walk finding almost no fields, which would make the loop above test next to
  // nothing.
  EXPECT_GT(checked, 100u);
}
