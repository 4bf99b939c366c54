// Decoding real payloads (written by rosbags; tests/cpp/wire/fixtures) with
// the CDR and ROS 1 decoders into a sink that takes every event and keeps
// nothing, against memcpy of the same payload in the same run.
// Mutable structs of 1,000 and 32,000 members are built here.
//
// Counters per payload: ns_per_msg and decode_MBps of the decoder,
// memcpy_MBps of the copy, and decode_vs_memcpy = decode time / copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravon/decode/schema/ros_msg.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/decode/wire/cdr.hpp"
#include "dravon/decode/wire/ros1.hpp"
#include "dravon/text.hpp"
#include "discard_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dravon::decode;
using bench::DiscardSink;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;
  schema::MessageSchema schema;
  std::vector<std::uint8_t> payload;
  std::unique_ptr<wire::WireFormat> wire;
};

std::vector<Case> load_cases() {
  std::vector<Case> out;
  const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "tests/cpp/wire/fixtures";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str());
    const bool ros1 = doc["encoding"] == "ros1";
    auto schema = schema::ros_msg::parse_ros_definition(
        ros1 ? schema::ros_msg::RosDialect::Ros1 : schema::ros_msg::RosDialect::Ros2,
        doc["msgdef"].get<std::string>());
    if (!schema.ok()) continue;
    Case c;
    c.name = file.stem().string();
    c.schema = std::move(*schema);
    const std::string hex = doc["payload"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      c.payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    if (ros1) c.wire = std::make_unique<wire::ros1::Ros1Wire>();
    else c.wire = std::make_unique<wire::cdr::CdrWire>();
    out.push_back(std::move(c));
  }
  return out;
}

void BM_Decode(benchmark::State& state, const Case* c) {
  constexpr int kBatch = 64;
  DiscardSink sink;
  std::vector<std::uint8_t> copy(c->payload.size());
  const Bytes payload(c->payload);
  double decode_ns = 0, copy_ns = 0;
  std::uint64_t messages = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto r = c->wire->decode_to_sink(c->schema, payload, sink);
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(copy.data(), payload.data(), payload.size());
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    decode_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    copy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    messages += kBatch;
  }
  benchmark::DoNotOptimize(sink.events);
  const double bytes = static_cast<double>(payload.size()) * static_cast<double>(messages);
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.counters["ns_per_msg"] = decode_ns / static_cast<double>(messages);
  state.counters["decode_MBps"] = bytes / decode_ns * 1e3;
  state.counters["memcpy_MBps"] = bytes / copy_ns * 1e3;
  state.counters["decode_vs_memcpy"] = decode_ns / copy_ns;
  if (c->schema.messages[0].extensibility == schema::Extensibility::Mutable)
    state.counters["ns_per_member"] =
        decode_ns / static_cast<double>(messages) / static_cast<double>(c->schema.messages[0].fields.size());
}

// An XCDR2 mutable struct of n uint32 members (ids 0 to n-1), each an
// EMHEADER and its 4 bytes, written in reverse id order.
Case mutable_case(std::uint32_t n) {
  Case c;
  c.name = "mutable_" + std::to_string(n) + "_members";
  schema::MessageDef m;
  m.extensibility = schema::Extensibility::Mutable;
  for (std::uint32_t i = 0; i < n; ++i) {
    schema::FieldDef f;
    f.name = dravon::text::cat("m", i);
    f.primitive = schema::PrimitiveType::UInt32;
    m.fields.push_back(std::move(f));
  }
  c.schema.messages.push_back(std::move(m));
  const auto put = [&c](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) c.payload.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  c.payload = {0, 0x0B, 0, 0};
  put(8 * n);
  for (std::uint32_t i = n; i-- > 0;) {
    put((2u << 28) | i);
    put(i);
  }
  c.wire = std::make_unique<wire::cdr::CdrWire>();
  c.wire->prepare(c.schema);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<Case> cases = load_cases();
  // Mutable structs: the time per member stays flat from 1,000 members to a
  // 256 KB payload of 32,000 (counter ns_per_member).
  cases.push_back(mutable_case(1000));
  cases.push_back(mutable_case(32000));
  for (const auto& c : cases)
    benchmark::RegisterBenchmark(("BM_Decode/" + c.name).c_str(), BM_Decode, &c);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
