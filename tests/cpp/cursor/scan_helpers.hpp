// Building small indexed MCAP files in code, and driving the summary scan
// over a file held in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dravon/batch/file_scan.hpp"
#include "mcap/bytes.hpp"
#include "mcap/read.hpp"

namespace cursor_test {

using mcap_test::Bytes;
using mcap_test::record;
using File = std::vector<std::uint8_t>;

// Writes the Schema fields in MCAP order: id as u16, name and encoding as strings, then the data's
// length as a u32 followed by its raw bytes; record() wraps the body with an opcode.
inline Bytes schema_body(std::uint16_t id, std::string_view name, std::string_view encoding, std::string_view data) {
  Bytes b;
  b.u16(id).str(name).str(encoding).u32(static_cast<std::uint32_t>(data.size())).raw(data);
  return b;
}
// Channel fields in MCAP order, with the metadata written as an empty section.
inline Bytes channel_body(std::uint16_t id, std::uint16_t schema_id, std::string_view topic,
                          std::string_view encoding) {
  Bytes b;
  b.u16(id).u16(schema_id).str(topic).str(encoding).section(Bytes{});
  return b;
}
// One channel's entry in a chunk index's map from channel to message index offset.
struct IndexEntry {
  std::uint16_t channel;
  std::uint64_t offset;
};
// `offsets` is taken by value, so the sort below reorders only this function's copy and leaves the
// caller's vector as it was.
inline Bytes chunk_index_body(std::uint64_t start, std::uint64_t length, std::vector<IndexEntry> offsets,
                              std::uint64_t index_length, std::string_view compression = "zstd") {
  Bytes map;
  // Entries go out by ascending channel whatever order the caller gives; entries with the same
  // channel may come out in any order, since std::sort is not stable.
  std::sort(offsets.begin(), offsets.end(), [](auto& a, auto& b) { return a.channel < b.channel; });
  for (const IndexEntry& e : offsets) map.u16(e.channel).u64(e.offset);
  Bytes b;
  // Chunk Index fields in MCAP order: fixed start and end times 1 and 2, then the chunk's start
  // and length, the offsets map, the index length, the compression name, and fixed compressed and
  // uncompressed sizes 10 and 20.
  b.u64(1).u64(2).u64(start).u64(length).section(map).u64(index_length).str(compression).u64(10).u64(20);
  return b;
}
// Unlike the chunk index map, the per-channel counts are written in the order given, not sorted.
inline Bytes statistics_body(std::uint64_t count, std::vector<std::pair<std::uint16_t, std::uint64_t>> per_channel) {
  Bytes map;
  for (auto [id, n] : per_channel) map.u16(id).u64(n);
  Bytes b;
  // Only the message count and the per-channel map carry values; every other Statistics count and
  // both times are 0.
  b.u64(count).u16(0).u32(0).u32(0).u32(0).u32(0).u64(0).u64(0).section(map);
  return b;
}

// Magic, `data_bytes` bytes of data section (never read by the scan), the
// given summary records, a Footer with the summary CRC (or 0) and the magic.
struct FileBuilder {
  // Zero bytes placed between the opening magic and the summary.
  std::uint64_t data_bytes = 100;
  std::vector<Bytes> summary;
  // When false, the Footer's CRC field is written as 0.
  bool with_crc = true;
  // Written as the Footer's summary offset start; 0 when unset.
  std::optional<std::uint64_t> summary_offset_start;

  // Returns the builder so calls can chain.
  FileBuilder& add(std::uint8_t op, const Bytes& body) {
    summary.push_back(record(op, body));
    return *this;
  }
  // The 8-byte magic plus the data section, so summary records begin at 108 with the default
  // `data_bytes`.
  std::uint64_t summary_start() const { return 8 + data_bytes; }
  File build() const {
    Bytes f;
    f.raw(std::string_view("\x89MCAP0\r\n", 8));
    f.v.resize(f.v.size() + data_bytes, 0);
    for (const Bytes& r : summary) f.raw(r);
    const std::uint64_t footer_at = f.size();
    // Footer: opcode 0x02 and length 20, which is its two u64 offsets plus the u32 CRC.
    f.u8(0x02).u64(20).u64(summary_start()).u64(summary_offset_start.value_or(0));
    std::uint32_t crc = 0;
    // The CRC covers everything from the summary start through the Footer fields written so far,
    // leaving out the CRC itself; with no summary records and the default data, that is 133 minus
    // 108, or 25 bytes.
    if (with_crc) crc = mcap::crc32(mcap::ByteView(f.v.data() + summary_start(), f.size() - summary_start()));
    f.u32(crc);
    (void)footer_at;
    f.raw(std::string_view("\x89MCAP0\r\n", 8));
    return f.v;
  }
};

struct ScanRun {
  std::optional<dravon::batch::FileSummary> summary;
  dravon::CodecErrorPtr error;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;  // as answered
  int yields = 0;
};

// Answers every request from `file`; "up to" requests get at most `piece` bytes.
inline ScanRun run_scan(const File& file, const dravon::batch::ChannelSelector& selector,
                        const dravon::batch::DecodeLimits& limits = {},
                        dravon::batch::StepBudget per_step = {8u << 20, 4096}, std::uint64_t piece = 65536) {
  using dravon::batch::ScanStep;
  ScanRun run;
  // The third argument is the outer record limit minus 9, the size of an MCAP record's opcode and
  // length header.
  dravon::batch::SummaryScan scan(file.size(), limits, limits.max_outer_record_bytes - 9);
  // Caps the loop at a million steps; a scan that reaches neither Done nor Error by then is
  // reported after the loop.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    // Each step starts from a fresh copy of `per_step`, so whatever the scan does with one budget
    // does not carry over to the next step.
    dravon::batch::StepBudget budget = per_step;
    ScanStep s = scan.next_request(budget);
    switch (s.kind) {
      case ScanStep::Kind::Error:
        run.error = std::move(s.error);
        return run;
      // A yield asks for nothing; the loop counts it and asks for the next request.
      case ScanStep::Kind::Yield:
        ++run.yields;
        continue;
      case ScanStep::Kind::Done: {
        // finish() consumes the scan, so this is the last use of `scan`; it either yields the
        // summary or an error.
        auto r = std::move(scan).finish(selector);
        if (r.ok()) {
          run.summary = std::move(r).value();
        } else {
          run.error = r.take_error();
        }
        return run;
      }
      case ScanStep::Kind::Exact:
      case ScanStep::Kind::Upto: {
        // An "up to" request of 200000 bytes gets 65536 with the default `piece`; an exact request
        // always gets its full length.
        std::uint64_t n = s.kind == ScanStep::Kind::Upto ? std::min(s.length, piece) : s.length;
        EXPECT_LE(s.offset + n, file.size());
        // Recorded after trimming, so tests see the lengths actually fed, not the lengths asked
        // for.
        run.requests.emplace_back(s.offset, n);
        std::vector<std::uint8_t> bytes(file.begin() + s.offset, file.begin() + s.offset + n);
        auto fed = scan.on_bytes(s.offset, std::move(bytes));
        if (!fed.ok()) {
          run.error = fed.take_error();
          return run;
        }
        continue;
      }
    }
  }
  ADD_FAILURE() << "the scan never ended";
  return run;
}

// Fixtures sit in a "fixtures" folder next to this header.
inline std::filesystem::path fixture_dir() { return std::filesystem::path(__FILE__).parent_path() / "fixtures"; }

// An unreadable fixture fails the test without stopping it and gives an empty File.
inline File read_fixture(const std::string& name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return File(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cursor_test
