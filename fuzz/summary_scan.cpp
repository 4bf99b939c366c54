// The summary scan of an in-memory file and the chunk plan it leads to. The
// lengths of the "up to" answers, the step budgets, the limits and the
// channel selector come from the input.
//
// Input: a mode byte, a 4-byte seed, a channel id (u16), a topic up to a
// line feed, a schema name up to a line feed, then the file.
#include "dravon/batch/file_scan.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace dravon::batch;

// Tight limits let small inputs reach every refusal.
DecodeLimits tight_limits() {
  DecodeLimits l;
  l.max_schema_bytes = 4096;
  l.max_metadata_bytes = 4096;
  l.max_metadata_records = 16;
  l.max_chunk_indexes = 16;
  l.max_message_index_entries = 64;
  l.max_channels = 8;
  l.max_outer_record_bytes = 65536;
  return l;
}

void check_plan(const FileSummary& s, std::uint64_t file_size) {
  std::uint64_t rows = 0;
  std::uint64_t last_start = 0;
  for (std::size_t i = 0; i < s.chunks.size(); ++i) {
    const ChunkDescriptor& c = s.chunks[i];
    fuzz::check(i == 0 || c.chunk_start_offset > last_start, "the plan is not in file order");
    last_start = c.chunk_start_offset;
    fuzz::check(c.chunk_length <= file_size && c.chunk_start_offset <= file_size - c.chunk_length,
                "a planned chunk lies outside the file");
    fuzz::check(c.first_row == rows, "a chunk's first row does not follow the rows before it");
    fuzz::check(c.row_count <= UINT64_MAX - rows, "the plan's rows overflow");
    rows += c.row_count;
  }
  fuzz::check(rows == s.message_count, "the plan's rows are not the channel's message count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  fuzz::Choices choices(in.u32());
  const std::uint16_t channel_id = in.u16();
  const std::string_view topic = in.until('\n');
  const std::string_view schema_name = in.until('\n');
  const auto file = in.rest();

  const DecodeLimits limits = (mode & 4) ? tight_limits() : DecodeLimits{};
  auto body_limits = limits.validate();
  fuzz::check(body_limits.ok(), "the harness limits are refused");
  SummaryScan scan(file.size(), limits, body_limits->outer_body);
  for (std::uint64_t turns = 0;; ++turns) {
    fuzz::check(turns < 4 * file.size() + 64, "the scan makes no progress");
    StepBudget budget{1 + choices.piece(1u << 22), static_cast<std::uint32_t>(1 + choices.next() % 4096)};
    ScanStep step = scan.next_request(budget);
    switch (step.kind) {
      case ScanStep::Kind::Error:
        fuzz::check(step.error != nullptr, "a scan error without a record");
        fuzz::check_error(*step.error);
        return 0;
      case ScanStep::Kind::Yield:
        continue;
      case ScanStep::Kind::Exact:
      case ScanStep::Kind::Upto: {
        fuzz::check(step.length != 0, "a request for no bytes");
        fuzz::check(step.offset <= file.size() && step.length <= file.size() - step.offset,
                    "a request past the end of the file");
        std::uint64_t n = step.length;
        if (step.kind == ScanStep::Kind::Upto) n = choices.piece(std::min<std::uint64_t>(n, 65536));
        std::vector<std::uint8_t> bytes(file.begin() + step.offset, file.begin() + step.offset + n);
        auto taken = scan.on_bytes(step.offset, std::move(bytes));
        if (!taken.ok()) {
          fuzz::check_error(*taken.error());
          return 0;
        }
        continue;
      }
      case ScanStep::Kind::Done:
        break;
    }
    break;
  }
  ChannelSelector selector;
  switch (mode & 3) {
    case 0: selector = channel_selector::Only{}; break;
    case 1: selector = channel_selector::ChannelId{channel_id}; break;
    case 2: selector = channel_selector::TopicName{std::string(topic), std::nullopt}; break;
    default: selector = channel_selector::TopicName{std::string(topic), std::string(schema_name)}; break;
  }
  auto summary = std::move(scan).finish(selector);
  if (!summary.ok()) {
    fuzz::check_error(*summary.error());
    return 0;
  }
  check_plan(*summary, file.size());
  return 0;
}
