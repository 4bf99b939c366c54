// How each reader's work grows with hostile input: every case is built at
// size n and at size 4n, timed in the same run (best of several repetitions),
// and reported as the ratio t(4n) / t(n). Linear work gives a ratio near 4;
// quadratic work gives one near 16.
//
// Cases: IDL unions with many cases (one value, and a sequence of as many
// values as cases), many enums, deep typedef chains, mutable
// structs with many members (read, and a payload of all members in reverse
// order decoded), ROS definitions with many fields, JSON and MessagePack
// objects with many members, deeply nested structs (long field paths),
// chunks of many empty zstd frames, and streams of many tiny records.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zstd.h>

#include "dravon/batch/chunk_reader.hpp"
#include "dravon/batch/mcap_input.hpp"
#include "dravon/decode/codec.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/text.hpp"
#include "discard_sink.hpp"

namespace {

using namespace dravon;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using bench::DiscardSink;

// Any refused input ends the run with exit status 1, since a ratio over failing work would not
// measure the reader.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hostile_scaling: %s\n", what.c_str());
  std::exit(1);
}

// A view over the string's bytes, valid only while that string lives; here the string is either a
// parameter or the closure's own copy.
decode::Bytes view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Best time of several repetitions of `run`, each repeated until it takes
// at least 20 ms.
double best_seconds(const std::function<void()>& run) {
  run();  // warm up
  double best = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    int iters = 0;
    const auto start = Clock::now();
    double took = 0;
    // Runs until 20 ms have passed and divides by the count, e.g. a 3 ms run gives 7 runs in 21 ms
    // and 3 ms per run; the best of five such averages is kept.
    do {
      run();
      ++iters;
      took = std::chrono::duration<double>(Clock::now() - start).count();
    } while (took < 0.02);
    best = std::min(best, took / iters);
  }
  return best;
}

// A case: builds its input for a size and returns the work to time.
struct Case {
  const char* name;
  std::uint64_t n;
  // Called once with n and once with 4n; only the closure it returns is timed, so building inputs
  // adds nothing to the table.
  std::function<std::function<void()>(std::uint64_t)> make;
};

std::function<void()> read_schema(std::string enc, std::string msg_enc, std::string text, std::string name) {
  // The schema is parsed inside the closure, so the timed work is the schema read itself.
  return [enc, msg_enc, text, name] {
    auto c = decode::make_codec(enc, msg_enc, view(text), name);
    if (!c.ok()) die(std::string("schema refused: ") + c.error().to_string());
  };
}

std::function<void()> read_and_decode(std::string enc, std::string msg_enc, std::string text, std::string name,
                                      Bytes payload) {
  auto c = decode::make_codec(enc, msg_enc, view(text), name);
  if (!c.ok()) die(std::string("schema refused: ") + c.error().to_string());
  // The codec is built before timing and shared so the closure stays copyable, as std::function
  // requires; only decode_to_sink into a fresh DiscardSink is timed.
  std::shared_ptr<decode::MessageCodec> codec(std::move(*c));
  return [codec, payload] {
    DiscardSink sink;
    auto r = codec->decode_to_sink(payload, sink);
    if (!r.ok()) die("payload refused: " + r.error().to_string());
  };
}

// Little-endian, lowest byte first.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string idl_union(std::uint64_t n) {
  // Case i holds long m<i>, for cases 0 to n-1; S wraps one U.
  std::string t = "module m {\nunion U switch (long) {\n";
  for (std::uint64_t i = 0; i < n; ++i) t += "case " + std::to_string(i) + ": long m" + std::to_string(i) + ";\n";
  return t + "};\nstruct S { U u; };\n};\n";
}

Bytes union_payload(std::uint64_t n) {
  Bytes p = {0x00, 0x01, 0x00, 0x00};
  // The discriminator n-1 selects the last of the n cases; 7 is that member's value.
  put_u32(p, static_cast<std::uint32_t>(n - 1));
  put_u32(p, 7);
  return p;
}

// A sequence of n unions of n cases, each element on the last case.
std::string idl_union_sequence(std::uint64_t n) {
  std::string t = idl_union(n);
  // rfind finds the module's closing line, so the text keeps U and S and adds Q before closing the
  // module again.
  return t.substr(0, t.rfind("};\n")) + "struct Q { sequence<U> us; };\n};\n";
}

Bytes union_sequence_payload(std::uint64_t n) {
  Bytes p = {0x00, 0x01, 0x00, 0x00};
  // The sequence length n, then n elements of eight bytes, each on case n-1: 8,008 bytes at n =
  // 1,000 and 32,008 at 4,000; the payload grows linearly while every element names the last of n
  // cases, so a scan of the cases per element would show a ratio near 16.
  put_u32(p, static_cast<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    put_u32(p, static_cast<std::uint32_t>(n - 1));
    put_u32(p, 7);
  }
  return p;
}

std::string idl_enums(std::uint64_t n) {
  std::string t = "module m {\n";
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    // Three enumerators per enum, each suffixed with i so no name repeats; S then holds one field
    // of each enum type.
    t += "enum E" + s + " { A" + s + ", B" + s + ", C" + s + " };\n";
  }
  t += "struct S {\n";
  for (std::uint64_t i = 0; i < n; ++i) t += "E" + std::to_string(i) + " f" + std::to_string(i) + ";\n";
  return t + "};\n};\n";
}

std::string idl_typedefs(std::uint64_t n) {
  std::string t = "module m {\ntypedef long T0;\n";
  // T0 is long and each T<i> names T<i-1>, so the type of v resolves through n+1 typedefs (1,001
  // at n = 1,000).
  for (std::uint64_t i = 1; i <= n; ++i) t += "typedef T" + std::to_string(i - 1) + " T" + std::to_string(i) + ";\n";
  return t + "struct S { T" + std::to_string(n) + " v; };\n};\n";
}

std::string idl_mutable(std::uint64_t n) {
  std::string t = "module m {\n@mutable struct S {\n";
  for (std::uint64_t i = 0; i < n; ++i) t += "long m" + std::to_string(i) + ";\n";
  return t + "};\n};\n";
}

// XCDR2 little-endian, parameter list: every member, in reverse id order.
Bytes mutable_payload(std::uint64_t n) {
  Bytes p = {0x00, 0x0b, 0x00, 0x00};
  // Total length: eight bytes for each of the n members.
  put_u32(p, static_cast<std::uint32_t>(8 * n));
  // From i = n-1 down to 0, each member is a word of 0x20000000 ORed with its index, then the
  // index as its value.
  for (std::uint64_t i = n; i-- > 0;) {
    put_u32(p, 0x20000000u | static_cast<std::uint32_t>(i));
    put_u32(p, static_cast<std::uint32_t>(i));
  }
  return p;
}

std::string ros_fields(std::uint64_t n) {
  std::string t;
  // One int32 per line, f0 to f<n-1>.
  for (std::uint64_t i = 0; i < n; ++i) t += "int32 f" + std::to_string(i) + "\n";
  return t;
}

Bytes ros2_int32s(std::uint64_t n) {
  Bytes p = {0x00, 0x01, 0x00, 0x00};
  // Every field is four bytes, so the values follow the 4-byte header with no padding.
  for (std::uint64_t i = 0; i < n; ++i) put_u32(p, static_cast<std::uint32_t>(i));
  return p;
}

// Nested structs n levels deep, each with a string member beside the next level.
std::string ros_deep(std::uint64_t n) {
  // L0, the message named by the caller, holds a string and a field of type L1; each L<i> below
  // has a string and, except L<n>, the next level, so there are n+1 strings and the deepest field
  // path repeats the long field name n times.
  std::string t = "string s\npkg/L1 next_level_with_a_long_name\n";
  for (std::uint64_t i = 1; i <= n; ++i) {
    t += "================================================================================\nMSG: pkg/L" +
         std::to_string(i) + "\nstring s\n";
    if (i < n) t += "pkg/L" + std::to_string(i + 1) + " next_level_with_a_long_name\n";
  }
  return t;
}

Bytes deep_payload(std::uint64_t n) {
  Bytes p = {0x00, 0x01, 0x00, 0x00};
  for (std::uint64_t i = 0; i <= n; ++i) {
    while (p.size() % 4 != 0) p.push_back(0);
    put_u32(p, 2);
    p.push_back('x');
    p.push_back(0);
  }
  return p;
}

std::string json_schema(std::uint64_t n) {
  std::string t = R"({"type": "object", "properties": {)";
  // Properties p0 to p<n-1>, each an integer, in ascending order.
  for (std::uint64_t i = 0; i < n; ++i) t += (i ? ", " : "") + std::string("\"p") + std::to_string(i) + R"(": {"type": "integer"})";
  return t + "}}";
}

std::string json_object(std::uint64_t n) {
  std::string t = "{";
  // Members are written from p<n-1> down to p0, the reverse of the schema's order; a comma
  // precedes all but the first one written.
  for (std::uint64_t i = n; i-- > 0;) t += (i + 1 != n ? ", " : "") + std::string("\"p") + std::to_string(i) + "\": " + std::to_string(i);
  return t + "}";
}

Bytes msgpack_object(std::uint64_t n) {
  // A MessagePack map with a 32-bit big-endian member count.
  Bytes p = {0xdf};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (std::uint64_t i = n; i-- > 0;) {
    const std::string k = dravon::text::cat("p", i);
    // The fixstr marker carries the key length in its low five bits, so keys must be under 32
    // bytes; each value is a big-endian uint32 equal to its index.
    p.push_back(static_cast<std::uint8_t>(0xa0 | k.size()));
    p.insert(p.end(), k.begin(), k.end());
    p.push_back(0xce);
    for (int b = 3; b >= 0; --b) p.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
  }
  return p;
}

// n empty zstd frames, then one frame of 64 bytes of records.
std::function<void()> empty_frames(std::uint64_t n) {
  // A 64-byte buffer receives one compressed frame of no input; it is then cut to the frame's size
  // and repeated n times.
  Bytes empty(64);
  const std::size_t one = ZSTD_compress(empty.data(), empty.size(), nullptr, 0, 1);
  if (ZSTD_isError(one)) die("zstd");
  empty.resize(one);
  Bytes records(64, 0);
  // An opcode byte and an 8-byte little-endian length of 55 fill the 64 bytes: 1 + 8 + 55.
  records[0] = 0x80;
  records[1] = 55;  // one unknown record of 55 body bytes
  Bytes frame(ZSTD_compressBound(records.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), records.data(), records.size(), 1));
  batch::ChunkPassInput input;
  for (std::uint64_t i = 0; i < n; ++i) input.chunk_bytes.insert(input.chunk_bytes.end(), empty.begin(), empty.end());
  input.chunk_bytes.insert(input.chunk_bytes.end(), frame.begin(), frame.end());
  input.records_end = input.chunk_bytes.size();
  input.compression = "zstd";
  // Empty frames add no output, so the chunk's uncompressed size is just the 64 record bytes.
  input.uncompressed_size = records.size();
  auto opened = batch::ChunkReader::open(std::move(input), true);
  if (!opened.ok()) die("chunk open");
  auto reader = std::make_shared<batch::ChunkReader>(std::move(*opened));
  return [reader] {
    reader->restart_pass(true);
    for (;;) {
      // An unbounded budget per step; the pass loops until End, so every empty frame is crossed.
      batch::StepBudget budget{UINT64_MAX, UINT32_MAX};
      auto piece = reader->decompress_step(budget);
      if (!piece.ok()) die("chunk pass: " + piece.error()->to_string());
      if (piece->kind == batch::ChunkPiece::Kind::End) break;
    }
  };
}

// n records of 9 bytes (an unknown opcode, no body) through a file source.
std::function<void()> tiny_records(std::uint64_t n) {
  auto stream = std::make_shared<Bytes>(9 * n, 0);
  // Only each record's first byte is set; the eight zero bytes after it give a body length of
  // zero.
  for (std::uint64_t i = 0; i < n; ++i) (*stream)[9 * i] = 0x80;
  return [stream] {
    batch::RecordSource source(1 << 20, stream->size(), batch::SourceContext::file);
    std::uint64_t seen = 0;
    // Fed in 65,536-byte views, which 9 does not divide, so records straddle views: 14 views at n
    // = 100,000 and 55 at 4n.
    for (std::size_t at = 0; at < stream->size(); at += 65536) {
      source.supply_view(mcap::ByteView(*stream).subspan(at, std::min<std::size_t>(65536, stream->size() - at)));
      batch::StepBudget budget{UINT64_MAX, UINT32_MAX};
      // Each framed record reaches this callback, which only counts it.
      auto r = source.pump(budget, true, [&](std::uint8_t, mcap::ByteView) -> CodecResult<void> {
        ++seen;
        return {};
      });
      if (!r.ok()) die("records: " + r.error()->to_string());
    }
  };
}

}  // namespace

int main() {
  const std::vector<Case> cases = {
      {"IDL union, cases: read", 1000, [](std::uint64_t n) { return read_schema("omgidl", "cdr", idl_union(n), "m::S"); }},
      {"IDL union, cases: decode last case", 1000,
       [](std::uint64_t n) { return read_and_decode("omgidl", "cdr", idl_union(n), "m::S", union_payload(n)); }},
      {"IDL n unions of n cases: decode", 1000,
       [](std::uint64_t n) {
         // Q's sequence of U is filled by union_sequence_payload: n elements, each on the last
         // case.
         return read_and_decode("omgidl", "cdr", idl_union_sequence(n), "m::Q", union_sequence_payload(n));
       }},
      {"IDL enums: read", 1000, [](std::uint64_t n) { return read_schema("omgidl", "cdr", idl_enums(n), "m::S"); }},
      {"IDL typedef chain: read", 1000,
       [](std::uint64_t n) { return read_schema("omgidl", "cdr", idl_typedefs(n), "m::S"); }},
      {"IDL mutable members: read", 1000,
       [](std::uint64_t n) { return read_schema("omgidl", "cdr", idl_mutable(n), "m::S"); }},
      {"IDL mutable members: decode reversed", 1000,
       [](std::uint64_t n) { return read_and_decode("omgidl", "cdr", idl_mutable(n), "m::S", mutable_payload(n)); }},
      {"ROS 2 msg fields: read", 2000,
       [](std::uint64_t n) { return read_schema("ros2msg", "cdr", ros_fields(n), "pkg/msg/S"); }},
      {"ROS 2 msg fields: decode", 2000,
       [](std::uint64_t n) { return read_and_decode("ros2msg", "cdr", ros_fields(n), "pkg/msg/S", ros2_int32s(n)); }},
      {"nesting depth (field paths): decode", 30,
       [](std::uint64_t n) { return read_and_decode("ros2msg", "cdr", ros_deep(n), "pkg/msg/L0", deep_payload(n)); }},
      {"JSON members, reversed: decode", 2000,
       [](std::uint64_t n) {
         // The JSON text lists members in reverse of the schema's property order.
         const std::string o = json_object(n);
         return read_and_decode("jsonschema", "json", json_schema(n), "S", Bytes(o.begin(), o.end()));
       }},
      {"MessagePack members, reversed: decode", 2000,
       [](std::uint64_t n) { return read_and_decode("jsonschema", "msgpack", json_schema(n), "S", msgpack_object(n)); }},
      {"JSON Schema properties: read", 2000,
       [](std::uint64_t n) { return read_schema("jsonschema", "json", json_schema(n), "S"); }},
      {"empty zstd frames: chunk pass", 20000, [](std::uint64_t n) { return empty_frames(n); }},
      {"tiny records: framing", 100000, [](std::uint64_t n) { return tiny_records(n); }},
  };
  // Times are printed in microseconds.
  std::printf("%-42s %8s %12s %12s %8s\n", "case", "n", "t(n) us", "t(4n) us", "ratio");
  for (const Case& c : cases) {
    // Inputs for n and 4n are built here, before best_seconds times only the returned work.
    const double t1 = best_seconds(c.make(c.n));
    const double t4 = best_seconds(c.make(4 * c.n));
    std::printf("%-42s %8llu %12.1f %12.1f %8.2f\n", c.name, static_cast<unsigned long long>(c.n), t1 * 1e6,
                t4 * 1e6, t4 / t1);
  }
  return 0;
}
