// Framing a large uncompressed MCAP record stream supplied in 64 KiB pieces,
// against memcpy of the same bytes in the same pieces. Records answered
// whole from a piece are views; only records split across pieces are copied.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "dravon/batch/mcap_input.hpp"
#include "mcap/read.hpp"

namespace {

constexpr std::size_t kPiece = 64 * 1024;

// About 64 MiB of Message records with payloads of mixed sizes, the kind a
// chunk of a robotics log holds: many small, some medium, a few large.
const std::vector<std::uint8_t>& stream() {
  static const std::vector<std::uint8_t> s = [] {
    std::vector<std::uint8_t> out;
    out.reserve(68 << 20);
    std::mt19937 rng(11);
    std::uint32_t seq = 0;
    while (out.size() < (64u << 20)) {
      const unsigned pick = rng() % 100;
      const std::size_t payload = pick < 70 ? 16 + rng() % 200 : pick < 97 ? 1000 + rng() % 8000 : 100000 + rng() % 200000;
      const std::uint64_t length = 22 + payload;
      out.push_back(0x05);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
      std::uint8_t head[22] = {};
      std::uint16_t channel = 1;
      std::memcpy(head, &channel, 2);
      std::memcpy(head + 2, &seq, 4);
      ++seq;
      out.insert(out.end(), head, head + 22);
      out.resize(out.size() + payload, static_cast<std::uint8_t>(seq));
    }
    return out;
  }();
  return s;
}

void BM_Memcpy64KiBPieces(benchmark::State& state) {
  const auto& s = stream();
  std::vector<std::uint8_t> dst(kPiece);
  for (auto _ : state) {
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, s.size() - at);
      std::memcpy(dst.data(), s.data() + at, n);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// Frames the stream under the cursor's per-step budget; with `decode`, also
// reads each Message's header and payload view.
void frame_stream(benchmark::State& state, bool decode) {
  const auto& s = stream();
  std::uint64_t records = 0;
  for (auto _ : state) {
    dravon::batch::RecordSource src(64 << 20, s.size(), dravon::batch::SourceContext::chunk);
    std::size_t at = 0;
    std::uint64_t payload_bytes = 0;
    for (;;) {
      dravon::batch::StepBudget budget{8 << 20, 4096};
      auto r = src.pump(budget, at < s.size(), [&](std::uint8_t op, mcap::ByteView body) -> dravon::CodecResult<void> {
        if (decode) {
          auto m = mcap::decode_message(body);
          payload_bytes += m->data.size();
        } else {
          payload_bytes += body.size() + op;
        }
        return {};
      });
      if (!r.ok()) {
        state.SkipWithError(r.error()->to_string().c_str());
        return;
      }
      if (*r == dravon::batch::PumpOutcome::Finished) break;
      if (*r == dravon::batch::PumpOutcome::NeedBytes) {
        const std::size_t n = std::min(kPiece, s.size() - at);
        src.supply_view(mcap::ByteView(s.data() + at, n));
        at += n;
      }
    }
    benchmark::DoNotOptimize(payload_bytes);
    ++records;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_Frame64KiBPieces(benchmark::State& state) { frame_stream(state, false); }
void BM_FrameAndDecodeMessages64KiBPieces(benchmark::State& state) { frame_stream(state, true); }

}  // namespace

BENCHMARK(BM_Memcpy64KiBPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame64KiBPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAndDecodeMessages64KiBPieces)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
