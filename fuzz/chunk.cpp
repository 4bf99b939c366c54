// One chunk's records decompressed ("", zstd or lz4) in two passes, as the
// cursor walks a chunk, with step budgets chosen by the input; the records
// of each pass are framed by a chunk-context record source. Both passes must
// produce the same bytes, and never more than the advertised size.
//
// Input: a mode byte (compression, CRC pass, window limit), the advertised
// decompressed size (u32), the CRC (u32), a 4-byte seed for the budgets,
// then the compressed records.
#include "dravon/batch/chunk_reader.hpp"
#include "dravon/batch/mcap_input.hpp"
#include "fuzz_support.hpp"
#include "mcap/read.hpp"

namespace {

using namespace dravon::batch;

struct PassResult {
  bool ok = false;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::uint64_t records = 0;
};

PassResult run_pass(ChunkReader& reader, fuzz::Choices& choices, std::uint64_t inner_limit) {
  PassResult out;
  RecordSource source(inner_limit, reader.uncompressed_size(), SourceContext::chunk);
  auto on_record = [&](std::uint8_t opcode, mcap::ByteView body) -> dravon::CodecResult<void> {
    ++out.records;
    (void)mcap::decode_record(opcode, body);
    return {};
  };
  for (std::uint64_t turns = 0;; ++turns) {
    fuzz::check(turns < 100000000, "the chunk pass makes no progress");
    StepBudget budget{1 + choices.piece(1u << 22), static_cast<std::uint32_t>(1 + choices.next() % 4096)};
    auto piece = reader.decompress_step(budget);
    if (!piece.ok()) {
      fuzz::check_error(*piece.error());
      fuzz::check(piece.error()->chunk_ordinal == reader.chunk_ordinal(), "a chunk failure without its ordinal");
      return out;
    }
    if (piece->kind == ChunkPiece::Kind::BudgetSpent) {
      fuzz::check(budget.spent(), "a pass pauses with budget left");
      continue;
    }
    if (piece->kind == ChunkPiece::Kind::End) break;
    fuzz::check(!piece->data.empty() && piece->data.size() <= kChunkOutputWindow, "a piece of odd size");
    out.crc = mcap::crc32_update(out.crc, piece->data);
    out.produced += piece->data.size();
    fuzz::check(out.produced <= reader.uncompressed_size(), "more bytes than advertised");
    source.supply_view(piece->data);
    StepBudget walk{UINT64_MAX, UINT32_MAX};
    auto pumped = source.pump(walk, true, on_record);
    if (!pumped.ok()) {
      fuzz::check_error(*pumped.error());
      return out;
    }
  }
  fuzz::check(out.produced == reader.uncompressed_size(), "a finished pass short of the advertised size");
  if (reader.crc()) fuzz::check(*reader.crc() == out.crc, "the pass CRC is not the CRC of its bytes");
  StepBudget walk{UINT64_MAX, UINT32_MAX};
  auto pumped = source.pump(walk, false, on_record);
  if (!pumped.ok()) fuzz::check_error(*pumped.error());
  out.ok = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  ChunkPassInput pass;
  pass.uncompressed_size = in.u32();
  pass.uncompressed_crc = in.u32();
  fuzz::Choices choices(in.u32());
  static constexpr std::string_view kNames[] = {"", "zstd", "lz4", "zstd", "lz4", "bz2"};
  pass.compression = std::string(kNames[mode % std::size(kNames)]);
  // Window limits up to 2^22: a frame may make zstd allocate its whole
  // window, and windows of up to 2^27 bytes per input would slow the fuzzer
  // to a crawl without reaching other paths.
  pass.zstd_window_log = 10 + (mode >> 3) % 13;
  pass.chunk_ordinal = mode;
  const auto records = in.rest();
  // The records sit inside a larger buffer, as in a Chunk record.
  pass.chunk_bytes.assign(7, 0xAA);
  pass.chunk_bytes.insert(pass.chunk_bytes.end(), records.begin(), records.end());
  pass.chunk_bytes.push_back(0xAA);
  pass.records_start = 7;
  pass.records_end = 7 + records.size();
  auto reader = ChunkReader::open(std::move(pass), (mode & 0x40) != 0);
  if (!reader.ok()) {
    fuzz::check_error(*reader.error());
    return 0;
  }
  // Records up to 1 MiB: a larger limit only makes the source reserve more
  // room for a claimed length, which is slow under ASan and adds no paths.
  const std::uint64_t inner_limit = (mode & 0x20) ? 4096 : 1048576;
  const PassResult first = run_pass(*reader, choices, inner_limit);
  reader->restart_pass((mode & 0x40) == 0);
  const PassResult second = run_pass(*reader, choices, inner_limit);
  fuzz::check(first.ok == second.ok, "two passes over one chunk disagree on success");
  if (first.ok) {
    fuzz::check(first.produced == second.produced && first.crc == second.crc && first.records == second.records,
                "two passes over one chunk disagree on its bytes");
  }
  return 0;
}
