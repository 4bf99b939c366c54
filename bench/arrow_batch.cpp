// Rows and Arrow columns from real payloads (rosbags fixtures in
// tests/cpp/wire/fixtures, plus a 640x480 rgb8 Image and a 20,000-point
// PointCloud2 written here in ROS 1 form), all in the same run:
//   decode      the decoder alone, into a sink that keeps nothing;
//   materialize the decoder into the Materializer (one row buffer reused);
//   total       decode + materialize + row_bytes + append_row, finishing the
//               batch every 1,024 rows, or earlier once the rows' estimates
//               reach 268,435,456 bytes (the largest batch a cursor makes);
//   append      row_bytes + append_row of one materialized row 1,024 times,
//               then finish: the builder's own cost;
//   memcpy      a copy of the payload into one reused buffer (cache-resident
//               for small payloads);
//   memcpy_batch  copies of the payload into consecutive slots of a region as
//               large as a batch: the least any batch of these bytes costs.
// Counters: ns per row of each; materialize_x and total_x, the ratios to
// decode alone; total_vs_memcpy and total_vs_memcpy_batch, the throughput of
// the whole path over that of either copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discard_sink.hpp"
#include "dravon/arrow/batch_builder.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon::decode;
using Clock = std::chrono::steady_clock;
using bench::DiscardSink;

constexpr int kRowsPerBatch = 1024;
constexpr std::uint64_t kMaxBatchBytes = 268435456;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct Case {
  std::string name;
  std::string schema_encoding, message_encoding, msgdef;
  std::vector<std::uint8_t> payload;
};

const fs::path kFixtures = fs::path(__FILE__).parent_path().parent_path() / "tests/cpp/wire/fixtures";

nlohmann::json fixture(const std::string& stem) {
  std::ifstream in(kFixtures / (stem + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

Case fixture_case(const std::string& stem) {
  const auto doc = fixture(stem);
  const bool ros1 = doc["encoding"] == "ros1";
  Case c{stem, ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", doc["msgdef"].get<std::string>(), {}};
  const std::string hex = doc["payload"];
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    c.payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return c;
}

// ROS 1 serialization: little-endian, no padding.
struct Ros1Writer {
  std::vector<std::uint8_t> out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void header(std::string_view frame) {
    u32(7);
    u32(1700000000);
    u32(5);
    str(frame);
  }
  void blob(std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  }
};

Case large_image() {
  Ros1Writer w;
  w.header("camera");
  w.u32(480);
  w.u32(640);
  w.str("rgb8");
  w.u8(0);
  w.u32(640 * 3);
  w.blob(640 * 480 * 3);
  Case c = fixture_case("image.ros1");
  c.name = "image_640x480_rgb8.ros1";
  c.payload = std::move(w.out);
  return c;
}

Case large_cloud() {
  Ros1Writer w;
  w.header("lidar");
  w.u32(1);
  w.u32(20000);
  w.u32(4);
  std::uint32_t offset = 0;
  for (const char* name : {"x", "y", "z", "intensity"}) {
    w.str(name);
    w.u32(offset);
    w.u8(7);
    w.u32(1);
    offset += 4;
  }
  w.u8(0);
  w.u32(16);
  w.u32(16 * 20000);
  w.blob(16 * 20000);
  w.u8(1);
  Case c = fixture_case("pointcloud2.ros1");
  c.name = "pointcloud2_20000pts.ros1";
  c.payload = std::move(w.out);
  return c;
}

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

void BM_ArrowBatch(benchmark::State& state, const Case* c) {
  const Bytes schema_bytes(reinterpret_cast<const std::uint8_t*>(c->msgdef.data()), c->msgdef.size());
  auto codec = make_codec(c->schema_encoding, c->message_encoding, schema_bytes, "");
  auto schema = parse_schema(c->schema_encoding, c->message_encoding, schema_bytes, "");
  if (!codec.ok() || !schema.ok()) {
    state.SkipWithError("schema");
    return;
  }
  auto builder = dravon::arrow::BatchBuilder::make(*schema, nullptr);
  if (!builder.ok()) {
    state.SkipWithError(builder.error().to_string().c_str());
    return;
  }
  const MessageCodec& decoder = **codec;
  const Bytes payload(c->payload);
  std::vector<std::uint8_t> copy(payload.size());
  const std::size_t slots = std::max<std::size_t>(
      1, std::min<std::size_t>(kRowsPerBatch, kMaxBatchBytes / std::max<std::size_t>(1, payload.size())));
  std::vector<std::uint8_t> region(slots * payload.size(), 0);
  DiscardSink discard;
  MaterializedValue row;
  const MaterializerLimits limits{kNoLimit, kNoLimit, kNoLimit};

  // One message into the Materializer, reusing the row's buffers.
  const auto materialize = [&]() -> bool {
    Materializer m(nullptr, limits, std::move(row));
    if (!decoder.decode_to_sink(payload, m).ok()) return false;
    auto r = std::move(m).finish();
    if (!r.ok()) return false;
    row = std::move(r).value();
    return true;
  };

  // 1,024 rows sized and appended as a cursor does, each materialized first
  // when `decode`; each batch is released as soon as it is finished, as by
  // a consumer that keeps up, so that its buffers serve the next batch.
  const auto batch_of_rows = [&](bool decode) -> bool {
    std::uint64_t batch_bytes = 0;
    for (int i = 0; i < kRowsPerBatch; ++i) {
      if (decode && !materialize()) return false;
      auto bytes = builder->row_bytes(row.root());
      if (!bytes.ok()) return false;
      if (builder->rows() != 0 && batch_bytes + *bytes + 17 > kMaxBatchBytes) {
        if (!builder->finish().ok()) return false;
        batch_bytes = 0;
      }
      if (!builder->append_row(row.root()).ok()) return false;
      batch_bytes += *bytes + 17;
    }
    return builder->finish().ok();
  };

  double decode_ns = 0, materialize_ns = 0, total_ns = 0, append_ns = 0, copy_ns = 0, region_ns = 0;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (int i = 0; i < kRowsPerBatch; ++i)
      if (!decoder.decode_to_sink(payload, discard).ok()) return state.SkipWithError("decode");
    decode_ns += ns_since(t);

    t = Clock::now();
    for (int i = 0; i < kRowsPerBatch; ++i)
      if (!materialize()) return state.SkipWithError("materialize");
    materialize_ns += ns_since(t);

    t = Clock::now();
    if (!batch_of_rows(true)) return state.SkipWithError("batch");
    total_ns += ns_since(t);

    // The builder alone: one row, already materialized, sized and appended
    // 1,024 times, then the batch finished.
    if (!materialize()) return state.SkipWithError("materialize");
    t = Clock::now();
    if (!batch_of_rows(false)) return state.SkipWithError("batch");
    append_ns += ns_since(t);

    t = Clock::now();
    for (int i = 0; i < kRowsPerBatch; ++i) {
      std::memcpy(copy.data(), payload.data(), payload.size());
      benchmark::ClobberMemory();
    }
    copy_ns += ns_since(t);

    t = Clock::now();
    for (int i = 0; i < kRowsPerBatch; ++i) {
      std::memcpy(region.data() + (i % slots) * payload.size(), payload.data(), payload.size());
      benchmark::ClobberMemory();
    }
    region_ns += ns_since(t);
    rows += kRowsPerBatch;
  }
  benchmark::DoNotOptimize(discard.events);
  const auto n = static_cast<double>(rows);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.counters["decode_ns"] = decode_ns / n;
  state.counters["materialize_ns"] = materialize_ns / n;
  state.counters["total_ns"] = total_ns / n;
  state.counters["append_ns"] = append_ns / n;
  state.counters["materialize_x"] = materialize_ns / decode_ns;
  state.counters["total_x"] = total_ns / decode_ns;
  state.counters["total_vs_memcpy"] = copy_ns / total_ns;
  state.counters["total_vs_memcpy_batch"] = region_ns / total_ns;
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Case> cases;
  for (const char* type : {"imu", "odometry", "tfmessage", "diagnosticarray", "pointcloud2", "image"})
    for (const char* encoding : {"ros1", "cdr_le"}) cases.push_back(fixture_case(std::string(type) + "." + encoding));
  cases.push_back(large_cloud());
  cases.push_back(large_image());
  for (const auto& c : cases) benchmark::RegisterBenchmark(("BM_ArrowBatch/" + c.name).c_str(), BM_ArrowBatch, &c);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
