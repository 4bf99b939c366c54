// Decompression plus CRC-32 of one large zstd chunk through the reader's
// bounded output windows, against the library's one-shot ZSTD_decompress
// followed by one CRC-32 over the whole output, measured in the same run.
//
// BM_WindowedVsOneShot alternates the two within every iteration and reports
// `speed_ratio` = one-shot time / windowed time (1.0 = as fast as one-shot).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dravon/batch/chunk_reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// 32 MiB (33,554,432 bytes) of uncompressed data per fixture, for both kinds.
constexpr std::size_t kChunkBytes = 32u << 20;

// Sensor-like float samples: noisy, compresses about 1.5:1.
Bytes float_like() {
  Bytes b(kChunkBytes);
  // A fixed seed and linear congruential step mean every run compresses the same bytes.
  std::uint32_t x = 12345;
  float v = 0.0f;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    // x >> 20 keeps 12 bits (0 to 4095); less 2048 and times 1e-4 gives steps of about ±0.2, so
    // the walk stays smooth while its low mantissa bits stay noisy.
    v += static_cast<float>(static_cast<int>(x >> 20) - 2048) * 1e-4f;
    std::memcpy(&b[i], &v, 4);
  }
  return b;
}

// Message-like records: repeated headers, frame ids, small counters.
Bytes message_like() {
  Bytes b;
  b.reserve(kChunkBytes);
  std::uint32_t seq = 0;
  std::uint32_t x = 99;
  // Each record is 16 header bytes, a 4-byte little-endian counter and 16 four-byte groups, 84
  // bytes in all; the loop stops after 399,457 records (33,554,388 bytes) and the resize pads the
  // last 44 bytes with zeros.
  while (b.size() + 96 <= kChunkBytes) {
    const char head[] = "\x05\x00\x00\x00base_link\x00\x00\x00";
    // sizeof counts the literal's terminating zero, hence the minus one.
    b.insert(b.end(), head, head + sizeof head - 1);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(seq >> (8 * k)));
    for (int j = 0; j < 16; ++j) {
      x = x * 1664525u + 1013904223u;
      b.push_back(static_cast<std::uint8_t>((x >> 28) & 3));
      b.push_back(0);
      b.push_back(static_cast<std::uint8_t>(j));
      b.push_back(0x3F);
    }
    ++seq;
  }
  b.resize(kChunkBytes, 0);
  return b;
}

struct Fixture {
  Bytes raw;
  Bytes compressed;
};

const Fixture& fixture(int kind) {
  static Fixture f[2];
  Fixture& out = f[kind];
  // Built on first use per kind and kept for the process; an empty compressed buffer marks a
  // fixture not yet made, and kind must be 0 or 1.
  if (out.compressed.empty()) {
    out.raw = kind == 0 ? float_like() : message_like();
    out.compressed.resize(ZSTD_compressBound(out.raw.size()));
    const std::size_t n = ZSTD_compress(out.compressed.data(), out.compressed.size(), out.raw.data(),
                                        out.raw.size(), 3);
    if (ZSTD_isError(n)) std::abort();
    // Shrinks from the compress bound to the frame's real size, so the reader is given only the
    // frame.
    out.compressed.resize(n);
  }
  return out;
}

dravon::batch::ChunkReader make_reader(const Fixture& f) {
  dravon::batch::ChunkPassInput in;
  in.chunk_bytes = f.compressed;
  in.records_start = 0;
  in.records_end = f.compressed.size();
  in.compression = "zstd";
  // The whole compressed buffer is one record range whose output is exactly raw.size() bytes.
  in.uncompressed_size = f.raw.size();
  auto r = dravon::batch::ChunkReader::open(std::move(in), true);
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

std::uint32_t windowed_pass(dravon::batch::ChunkReader& r) {
  // Rewinds so one reader serves every pass; the outer loop hands out a fresh budget each time a
  // step reports it spent, and the pass ends only at End, returning the reader's CRC of all
  // output.
  r.restart_pass(true);
  for (;;) {
    // The cursor's default step budget.
    dravon::batch::StepBudget budget{8u << 20, 4096};
    for (;;) {
      auto p = r.decompress_step(budget);
      if (!p.ok()) std::abort();
      if (p->kind == dravon::batch::ChunkPiece::Kind::End) return *r.crc();
      if (p->kind == dravon::batch::ChunkPiece::Kind::BudgetSpent) break;
      // Touches each window so that producing it is not optimized away.
      benchmark::DoNotOptimize(p->data.data());
    }
  }
}

// out must already hold raw.size() bytes; a failed or short decompression aborts instead of being
// timed.
std::uint32_t one_shot_pass(const Fixture& f, Bytes& out) {
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), f.compressed.data(), f.compressed.size());
  if (ZSTD_isError(n) || n != f.raw.size()) std::abort();
  return libdeflate_crc32(0, out.data(), n);
}

void BM_Windowed(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto reader = make_reader(f);
  for (auto _ : state) benchmark::DoNotOptimize(windowed_pass(reader));
  // Throughput is counted in uncompressed bytes, not compressed input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_OneShot(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  Bytes out(f.raw.size());
  for (auto _ : state) benchmark::DoNotOptimize(one_shot_pass(f, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_WindowedVsOneShot(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto reader = make_reader(f);
  Bytes out(f.raw.size());
  // Both paths must give the same CRC before anything is timed.
  if (windowed_pass(reader) != one_shot_pass(f, out)) std::abort();
  double windowed = 0, one_shot = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(windowed_pass(reader));
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(one_shot_pass(f, out));
    const auto t2 = clock::now();
    windowed += std::chrono::duration<double>(t1 - t0).count();
    one_shot += std::chrono::duration<double>(t2 - t1).count();
    // Both halves run back to back in each iteration, so drift in clock or cache affects both; the
    // manual time is their sum.
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // Above 1.0 the windowed pass is faster; the MBps counters use 10^6 bytes of uncompressed
  // output.
  state.counters["speed_ratio"] = one_shot / windowed;
  state.counters["windowed_MBps"] = static_cast<double>(state.iterations() * f.raw.size()) / windowed / 1e6;
  state.counters["one_shot_MBps"] = static_cast<double>(state.iterations() * f.raw.size()) / one_shot / 1e6;
}

}  // namespace

// Argument 0: float-like data; 1: message-like data.
BENCHMARK(BM_Windowed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowedVsOneShot)->Arg(0)->Arg(1)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
