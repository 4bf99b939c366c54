// Files written by the `mcap` Python writer (fixtures/make_fixtures.py): the
// chunk plan matches the writer's own indexes, every chunk decompresses to its
// advertised size and CRC, and each broken variant gives its exact failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dravon/batch/chunk_reader.hpp"
#include "dravon/error/codec_error.hpp"
#include "scan_helpers.hpp"

namespace {

using namespace cursor_test;
using dravon::batch::ChannelSelector;
namespace sel = dravon::batch::channel_selector;
using json = nlohmann::json;

// Parses expected.json on the first call only and hands every test the same object, which holds
// the file list, the channel plans, the chunk tables and the two error tables.
const json& expected() {
  static const json j = [] {
    std::ifstream in(fixture_dir() / "expected.json");
    return json::parse(in);
  }();
  return j;
}

// Turns an error entry's selector into a ChannelSelector. "only" and "id" map directly, and any
// other kind is read as a topic name with an optional schema name.
ChannelSelector selector_of(const json& s) {
  const std::string kind = s.at("kind");
  if (kind == "only") return sel::Only{};
  if (kind == "id") return sel::ChannelId{s.at("id").get<std::uint16_t>()};
  sel::TopicName t{s.at("topic").get<std::string>(), std::nullopt};
  if (s.contains("schema")) t.schema_name = s.at("schema").get<std::string>();
  return t;
}

// Compares the error's location fields with the table entry, where a missing key means the field
// must be empty. row_number must be empty for every one of these failures.
void expect_context(const dravon::CodecError& e, const json& want) {
  auto opt = [&](const char* key) -> std::optional<std::uint64_t> {
    if (!want.contains(key)) return std::nullopt;
    return want.at(key).get<std::uint64_t>();
  };
  EXPECT_EQ(e.file_offset, opt("file_offset"));
  EXPECT_EQ(e.chunk_ordinal, opt("chunk_ordinal"));
  // channel_id and schema_id are widened to optional uint64 so they compare against the same
  // optional-reading helper as the offsets.
  EXPECT_EQ(e.channel_id.has_value() ? std::optional<std::uint64_t>(*e.channel_id) : std::nullopt,
            opt("channel_id"));
  EXPECT_EQ(e.schema_id.has_value() ? std::optional<std::uint64_t>(*e.schema_id) : std::nullopt, opt("schema_id"));
  EXPECT_FALSE(e.row_number.has_value());
}

TEST(WriterFixtures, ChunkPlanMatchesTheWritersIndex) {
  for (const auto& [name, info] : expected().at("files").items()) {
    const File file = read_fixture(name);
    ASSERT_EQ(file.size(), info.at("size").get<std::uint64_t>()) << name;
    for (const auto& [cid, plan] : info.at("plans").items()) {
      // Plan keys are channel ids stored as JSON object keys, so they come back as strings and are
      // parsed here.
      const std::uint16_t id = static_cast<std::uint16_t>(std::stoi(cid));
      const json& ch = info.at("channels").at(cid);
      const std::string schema_key = std::to_string(ch.at("schema_id").get<int>());
      SCOPED_TRACE(name + " channel " + cid);
      // Each plan entry gets a scan of its own channel, so a file with several channels is scanned
      // once per entry.
      ScanRun run = run_scan(file, sel::ChannelId{id}, {}, {8u << 20, 4096}, 97);
      // A channel whose schema id has no entry in the file's schemas table, or whose message
      // encoding is empty, must fail the scan. Only the error's presence is asserted here, because
      // BrokenFilesGiveTheirExactFailure checks its exact code and text.
      if (!info.at("schemas").contains(schema_key) || ch.at("message_encoding").get<std::string>().empty()) {
        ASSERT_NE(run.error, nullptr);  // judged in the error table
        continue;
      }
      ASSERT_EQ(run.error, nullptr) << run.error->to_string();
      const dravon::batch::FileSummary& s = *run.summary;
      EXPECT_EQ(s.channel_id, id);
      EXPECT_EQ(s.topic, ch.at("topic").get<std::string>());
      EXPECT_EQ(s.message_encoding, ch.at("message_encoding").get<std::string>());
      EXPECT_EQ(s.schema_id, ch.at("schema_id").get<std::uint16_t>());
      EXPECT_EQ(s.schema_name, info.at("schemas").at(schema_key).at("name").get<std::string>());
      EXPECT_EQ(s.schema_encoding, info.at("schemas").at(schema_key).at("encoding").get<std::string>());
      EXPECT_EQ(s.message_count, plan.at("message_count").get<std::uint64_t>());
      const json& chunks = info.at("chunks");
      // Whatever the channel, the plan holds one entry per chunk in the writer's table, and entry
      // k lines up with chunk k.
      ASSERT_EQ(s.chunks.size(), chunks.size());
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto& d = s.chunks[k];
        const json& c = chunks[k];
        EXPECT_EQ(d.ordinal, k);
        EXPECT_EQ(d.chunk_start_offset, c.at("offset").get<std::uint64_t>());
        EXPECT_EQ(d.chunk_length, c.at("length").get<std::uint64_t>());
        EXPECT_EQ(d.compression, c.at("compression").get<std::string>());
        EXPECT_EQ(d.compressed_size, c.at("compressed_size").get<std::uint64_t>());
        EXPECT_EQ(d.uncompressed_size, c.at("uncompressed_size").get<std::uint64_t>());
        EXPECT_EQ(d.message_start_time, c.at("start_time").get<std::uint64_t>());
        EXPECT_EQ(d.message_end_time, c.at("end_time").get<std::uint64_t>());
        // Plan entries carry a CRC of 0. The real CRC is checked through the chunk reader in
        // EveryChunkDecompressesToItsSizeAndCrc.
        EXPECT_EQ(d.uncompressed_crc, 0u);
        // rows[k] holds the pair [first_row, row_count] for chunk k.
        EXPECT_EQ(d.first_row, plan.at("rows")[k][0].get<std::uint64_t>());
        EXPECT_EQ(d.row_count, plan.at("rows")[k][1].get<std::uint64_t>());
        std::vector<std::pair<std::uint16_t, std::uint64_t>> counts;
        for (const auto& [k2, v] : c.at("message_counts").items()) {
          counts.emplace_back(static_cast<std::uint16_t>(std::stoi(k2)), v.get<std::uint64_t>());
        }
        // JSON object keys iterate in string order, so "10" comes before "2". Sorting the parsed
        // pairs restores numeric channel order, which the plan's message_counts must match.
        std::sort(counts.begin(), counts.end());
        EXPECT_EQ(d.message_counts, counts);
      }
    }
  }
}

TEST(WriterFixtures, BrokenFilesGiveTheirExactFailure) {
  for (const json& e : expected().at("errors")) {
    const std::string name = e.at("file");
    SCOPED_TRACE(name + " " + e.at("message").get<std::string>());
    // Here run_scan takes its default budget and other arguments, unlike the plan test.
    ScanRun run = run_scan(read_fixture(name), selector_of(e.at("selector")));
    ASSERT_NE(run.error, nullptr);
    EXPECT_EQ(dravon::error::error_code_name(run.error->code), e.at("code").get<std::string>());
    EXPECT_EQ(run.error->message, e.at("message").get<std::string>());
    expect_context(*run.error, e);
  }
}

// Builds the reader input for one chunk. It copies the chunk's byte range out of the file, decodes
// the Chunk record to locate the records field, and copies the compression, stored size and stored
// CRC from that record.
dravon::batch::ChunkPassInput chunk_input(const File& file, const json& c, std::uint64_t ordinal,
                                          std::uint32_t window_log) {
  const std::uint64_t at = c.at("offset");
  const std::uint64_t length = c.at("length");
  dravon::batch::ChunkPassInput in;
  in.chunk_bytes.assign(file.begin() + at, file.begin() + at + length);
  // An MCAP record starts with a one-byte opcode and an eight-byte length, so the body begins at
  // offset 9.
  auto rec = mcap::decode_record(in.chunk_bytes[0], mcap::ByteView(in.chunk_bytes).subspan(9));
  EXPECT_TRUE(rec.ok());
  const auto& chunk = std::get<mcap::Chunk>(*rec);
  // The decoded records field is a view into chunk_bytes, so the pointer difference is its offset
  // inside the copied range. That offset must equal the writer's records_start.
  in.records_start = static_cast<std::size_t>(chunk.records.data() - in.chunk_bytes.data());
  in.records_end = in.records_start + chunk.records.size();
  EXPECT_EQ(in.records_start, c.at("records_start").get<std::uint64_t>());
  in.compression = chunk.compression;
  in.chunk_ordinal = ordinal;
  in.uncompressed_size = chunk.uncompressed_size;
  in.uncompressed_crc = chunk.uncompressed_crc;
  in.zstd_window_log = window_log;
  return in;
}

TEST(WriterFixtures, EveryChunkDecompressesToItsSizeAndCrc) {
  for (const auto& [name, info] : expected().at("files").items()) {
    const File file = read_fixture(name);
    const json& chunks = info.at("chunks");
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      SCOPED_TRACE(name + " chunk " + std::to_string(k));
      // Every valid chunk is opened with a window log of 27.
      auto reader = dravon::batch::ChunkReader::open(chunk_input(file, chunks[k], k, 27), true);
      ASSERT_TRUE(reader.ok()) << reader.error()->to_string();
      std::uint64_t total = 0;
      // Steps until the End piece and sums the sizes of the decompressed pieces. The total must
      // equal the uncompressed size in the writer's chunk table.
      for (;;) {
        dravon::batch::StepBudget b{8u << 20, 4096};
        auto p = reader->decompress_step(b);
        ASSERT_TRUE(p.ok()) << p.error()->to_string();
        if (p->kind == dravon::batch::ChunkPiece::Kind::End) break;
        total += p->data.size();
      }
      EXPECT_EQ(total, chunks[k].at("uncompressed_size").get<std::uint64_t>());
      EXPECT_NE(reader->uncompressed_crc(), 0u);
      // After End, the CRC computed over the output must equal the CRC stored in the Chunk record.
      // The nonzero check shows the writer stored a real CRC.
      EXPECT_EQ(reader->crc(), reader->uncompressed_crc());
      EXPECT_TRUE(reader->frame_ended());
    }
  }
}

TEST(WriterFixtures, RefusedChunkBodies) {
  for (const json& e : expected().at("chunk_errors")) {
    const std::string name = e.at("file");
    SCOPED_TRACE(name);
    const File file = read_fixture(name);
    const std::uint64_t k = e.at("chunk");
    // A broken file with no entry of its own in the files table borrows the chunk layout of
    // plain_zstd.mcap at the same ordinal.
    const json& c = expected().at("files").contains(name) ? expected().at("files").at(name).at("chunks")[k]
                                                          : expected().at("files").at("plain_zstd.mcap").at("chunks")[k];
    dravon::CodecErrorPtr error;
    // The window log comes from the error entry rather than the fixed 27 used for valid chunks.
    auto reader = dravon::batch::ChunkReader::open(chunk_input(file, c, k, e.at("zstd_window_log")), true);
    // The refusal may come from open or from any later decompress step. Both paths leave the error
    // in `error`.
    if (!reader.ok()) {
      error = reader.take_error();
    } else {
      // The guard stops after 100000 steps, so a body that neither fails nor ends cannot hang the
      // test; that case then fails the ASSERT_NE below.
      for (int guard = 0; guard < 100000 && !error; ++guard) {
        dravon::batch::StepBudget b{8u << 20, 4096};
        auto p = reader->decompress_step(b);
        if (!p.ok()) error = p.take_error();
        else if (p->kind == dravon::batch::ChunkPiece::Kind::End) break;
      }
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(dravon::error::error_code_name(error->code), e.at("code").get<std::string>());
    EXPECT_EQ(error->message, e.at("message").get<std::string>());
    EXPECT_EQ(error->chunk_ordinal, k);
  }
}

}  // namespace
