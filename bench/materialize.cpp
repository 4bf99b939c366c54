// Building rows from real payloads: each payload decoded into a sink that
// takes every event and keeps nothing (the decoder's own cost), against the
// same decode into the row Materializer, in the same run.
//
// Payloads: the rosbags-written wire fixtures (tests/cpp/wire/fixtures:
// Imu, Odometry, TFMessage, DiagnosticArray, PointCloud2, Image, times and
// durations, ROS 1 and CDR), camera-sized Image and PointCloud2 messages
// built from those definitions, an IDL message with a union and optionals
// (tests/cpp/idl/fixtures), and one message as JSON and as MessagePack.
//
// Counters per payload, each in ns per row: decode_ns (discarding sink),
// materialize_ns (decode into the Materializer, the row's storage reused as a
// cursor reuses it), total_ns (decode + materialize + row_bytes + append_row
// into a BatchBuilder, finishing the batch every 1,024 rows or once the
// rows' estimates reach 268,435,456 bytes, the largest batch of a cursor;
// a finished batch is released at once, as by a consumer that keeps up),
// append_ns (row_bytes + append_row of an already materialized row, with the
// same finishing: the builder's own cost), memcpy_ns (one copy of the payload
// into one reused buffer) and batch_memcpy_ns (a copy into the next slot of
// a region as large as a batch, the least any batch of these bytes costs).
// Ratios: materialize_vs_decode, total_vs_decode, append_vs_decode;
// total_vs_memcpy and total_vs_batch_memcpy, the throughput of the whole
// path over that of either copy.
//
// Each stage times `kRows` rows of one case in `run_stages`.
#include <benchmark/benchmark.h>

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

#include "../tests/cpp/fixture_files.hpp"
#include "dravon/arrow/batch_builder.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/materializer.hpp"
#include "discard_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon::decode;
using Clock = std::chrono::steady_clock;

// The source tree: found from this file's path as the compiler saw it (which
// may be relative to the build directory), else the working directory.
fs::path source_root() {
  const fs::path here = fs::path(__FILE__).parent_path().parent_path();
  return fs::exists(here / "tests/cpp/wire/fixtures") ? here : fs::current_path();
}
const fs::path kRoot = source_root();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr MaterializerLimits kLimits{kMax, kMax, kMax};

using bench::DiscardSink;

constexpr std::uint64_t kRowsPerBatch = 1024;
constexpr std::uint64_t kMaxBatchBytes = 268435456;
constexpr std::uint64_t kRowOverhead = 17;  // the row-number and timestamp entries

// One payload, the codec of its channel and the channel's batch builder.
struct Case {
  std::string name;
  std::unique_ptr<MessageCodec> codec;
  std::vector<std::uint8_t> payload;
  std::shared_ptr<dravon::arrow::BatchBuilder> builder;
  std::uint64_t batch_bytes = 0;
};

// Sizes and appends `row` as a cursor does, finishing the batch first when
// it is full.
bool append(Case& c, const MaterializedValue& row) {
  auto bytes = c.builder->row_bytes(row.root());
  if (!bytes.ok()) return false;
  if (c.builder->rows() >= kRowsPerBatch ||
      (c.builder->rows() != 0 && c.batch_bytes + *bytes + kRowOverhead > kMaxBatchBytes)) {
    if (!c.builder->finish().ok()) return false;
    c.batch_bytes = 0;
  }
  c.batch_bytes += *bytes + kRowOverhead;
  return c.builder->append_row(row.root()).ok();
}

using fixture_files::slurp;
using fixture_files::unhex;
using fixture_files::bytes_of;



void add(std::vector<Case>& out, std::string name, std::string_view schema_encoding,
         std::string_view message_encoding, std::string_view schema, std::string_view schema_name,
         std::vector<std::uint8_t> payload) {
  auto codec = make_codec(schema_encoding, message_encoding, bytes_of(schema), schema_name);
  if (!codec.ok()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), codec.error().to_string().c_str());
    return;
  }
  auto parsed = parse_schema(schema_encoding, message_encoding, bytes_of(schema), schema_name);
  auto builder = parsed.ok() ? dravon::arrow::BatchBuilder::make(*parsed, nullptr)
                             : dravon::Result<dravon::arrow::BatchBuilder, dravon::arrow::BatchError>(
                                   dravon::fail(dravon::arrow::BatchError{}));
  if (!builder.ok()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), builder.error().to_string().c_str());
    return;
  }
  out.push_back(Case{std::move(name), std::move(codec).value(), std::move(payload),
                     std::make_shared<dravon::arrow::BatchBuilder>(std::move(builder).value())});
}

// ROS 1 serialization helpers for the camera-sized messages.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_header(std::vector<std::uint8_t>& out) {
  put_u32(out, 7);           // seq
  put_u32(out, 1700000000);  // stamp.sec
  put_u32(out, 123456789);   // stamp.nsec
  put_string(out, "camera_optical_frame");
}
void put_data(std::vector<std::uint8_t>& out, std::size_t n) {
  put_u32(out, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i * 31 + 7));
}

std::vector<Case> load_cases() {
  std::vector<Case> out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kRoot / "tests/cpp/wire/fixtures"))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string image_def, cloud_def;
  for (const auto& file : files) {
    const auto doc = nlohmann::json::parse(slurp(file));
    if (file.stem().string().find("cdr_be") != std::string::npos) continue;  // as cdr_le, swapped
    const bool ros1 = doc["encoding"] == "ros1";
    const std::string def = doc["msgdef"];
    if (file.stem() == "image.ros1") image_def = def;
    if (file.stem() == "pointcloud2.ros1") cloud_def = def;
    add(out, file.stem().string(), ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", def, "",
        unhex(doc["payload"].get<std::string>()));
  }

  // A 640x480 rgb8 image and a 20,000-point cloud of x, y, z, intensity.
  std::vector<std::uint8_t> image;
  put_header(image);
  put_u32(image, 480);
  put_u32(image, 640);
  put_string(image, "rgb8");
  image.push_back(0);
  put_u32(image, 640 * 3);
  put_data(image, 640 * 480 * 3);
  add(out, "image_640x480.ros1", "ros1msg", "ros1", image_def, "", std::move(image));

  std::vector<std::uint8_t> cloud;
  put_header(cloud);
  put_u32(cloud, 1);
  put_u32(cloud, 20000);
  put_u32(cloud, 4);
  const char* names[] = {"x", "y", "z", "intensity"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    put_string(cloud, names[i]);
    put_u32(cloud, 4 * i);
    cloud.push_back(7);  // FLOAT32
    put_u32(cloud, 1);
  }
  cloud.push_back(0);
  put_u32(cloud, 16);
  put_u32(cloud, 16 * 20000);
  put_data(cloud, 16 * 20000);
  cloud.push_back(1);
  add(out, "pointcloud2_20k.ros1", "ros1msg", "ros1", cloud_def, "", std::move(cloud));

  const fs::path idl = kRoot / "tests/cpp/idl/fixtures";
  add(out, "dds_status.xcdr2", "omgidl", "cdr", slurp(idl / "dds" / "Status.idl"), "dds_demo::Status",
      unhex(slurp(idl / "cdr" / "dds_full.hex")));

  const std::string json_schema = R"({"type": "object", "properties": {
    "name": {"type": "string"},
    "stamp": {"type": "object", "properties": {"sec": {"type": "integer"}, "nsec": {"type": "integer"}}},
    "ranges": {"type": "array", "items": {"type": "number"}},
    "points": {"type": "array", "items": {"type": "object", "properties": {
      "x": {"type": "number"}, "y": {"type": "number"}, "tag": {"type": "string"}}}},
    "ok": {"type": "boolean"}, "count": {"type": "integer"}}})";
  nlohmann::json message = {{"name", "lidar"}, {"stamp", {{"sec", 1700000000}, {"nsec", 5}}}, {"ok", true},
                            {"count", -42}};
  for (int i = 0; i < 32; ++i) {
    message["ranges"].push_back(0.25 * i);
    message["points"].push_back({{"x", 1.5 * i}, {"y", -0.5 * i}, {"tag", "p"}});
  }
  const std::string text = message.dump();
  add(out, "message.json", "jsonschema", "json", json_schema, "", std::vector<std::uint8_t>(text.begin(), text.end()));
  add(out, "message.msgpack", "jsonschema", "msgpack", json_schema, "", nlohmann::json::to_msgpack(message));
  return out;
}

constexpr int kRows = 64;

// Times kRows runs of `row` (one message each); ns per row.
template <class F>
double time_rows(F&& row) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kRows; ++i) row();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRows;
}

struct StageTimes {
  double memcpy_ns = 0;
  double batch_memcpy_ns = 0;
  double decode_ns = 0;
  double materialize_ns = 0;
  double total_ns = 0;
  double append_ns = 0;
};

// One round of every stage over kRows rows of `c`; false when a decode fails.
bool run_stages(Case& c, StageTimes& t, DiscardSink& discard, MaterializedValue& storage,
                std::vector<std::uint8_t>& copy, std::vector<std::uint8_t>& region) {
  const Bytes payload(c.payload);
  bool ok = true;
  t.memcpy_ns += time_rows([&] {
    std::memcpy(copy.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
  });
  t.decode_ns += time_rows([&] { ok &= c.codec->decode_to_sink(payload, discard).ok(); });
  t.materialize_ns += time_rows([&] {
    Materializer m(nullptr, kLimits, std::move(storage));
    ok &= c.codec->decode_to_sink(payload, m).ok();
    auto row = std::move(m).finish();
    ok &= row.ok();
    if (row.ok()) storage = std::move(row).value();
  });
  t.total_ns += time_rows([&] {
    Materializer m(nullptr, kLimits, std::move(storage));
    ok &= c.codec->decode_to_sink(payload, m).ok();
    auto row = std::move(m).finish();
    ok &= row.ok();
    if (row.ok()) storage = std::move(row).value();
    ok &= append(c, storage);
  });
  t.append_ns += time_rows([&] { ok &= append(c, storage); });
  const std::size_t slots = region.size() / std::max<std::size_t>(1, payload.size());
  std::size_t slot = 0;
  t.batch_memcpy_ns += time_rows([&] {
    std::memcpy(region.data() + slot * payload.size(), payload.data(), payload.size());
    slot = slot + 1 == slots ? 0 : slot + 1;
    benchmark::ClobberMemory();
  });
  return ok;
}

void BM_Rows(benchmark::State& state, Case* c) {
  DiscardSink discard;
  MaterializedValue storage;
  std::vector<std::uint8_t> copy(c->payload.size());
  const std::size_t payload = std::max<std::size_t>(1, c->payload.size());
  std::vector<std::uint8_t> region(
      payload * std::max<std::size_t>(1, std::min<std::size_t>(kRowsPerBatch, kMaxBatchBytes / payload)), 1);
  StageTimes t;
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    if (!run_stages(*c, t, discard, storage, copy, region)) {
      state.SkipWithError("decode failed");
      return;
    }
    ++rounds;
  }
  benchmark::DoNotOptimize(discard.events);
  const double n = static_cast<double>(rounds);
  state.counters["payload_bytes"] = static_cast<double>(c->payload.size());
  state.counters["memcpy_ns"] = t.memcpy_ns / n;
  state.counters["decode_ns"] = t.decode_ns / n;
  state.counters["materialize_ns"] = t.materialize_ns / n;
  state.counters["materialize_vs_decode"] = t.materialize_ns / t.decode_ns;
  state.counters["batch_memcpy_ns"] = t.batch_memcpy_ns / n;
  state.counters["total_ns"] = t.total_ns / n;
  state.counters["append_ns"] = t.append_ns / n;
  state.counters["total_vs_decode"] = t.total_ns / t.decode_ns;
  state.counters["append_vs_decode"] = t.append_ns / t.decode_ns;
  state.counters["total_vs_memcpy"] = t.memcpy_ns / t.total_ns;
  state.counters["total_vs_batch_memcpy"] = t.batch_memcpy_ns / t.total_ns;
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Case> cases = load_cases();
  for (auto& c : cases) benchmark::RegisterBenchmark(("BM_Rows/" + c.name).c_str(), BM_Rows, &c);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
