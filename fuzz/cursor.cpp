// The whole channel cursor over an in-memory file: every request is
// answered from the file, except that the input may make an answer wrong
// (short, long, or naming another request), which the cursor must refuse.
// Budgets, limits, window, row range and selector come from the input.
//
// Input: a mode byte, a 4-byte seed, a channel id (u16), a topic up to a
// line feed, then the file.
#include "dravon/batch/cursor.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace dravon::batch;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  const std::uint32_t seed = in.u32();
  fuzz::Choices choices(seed);
  const std::uint16_t channel_id = in.u16();
  const std::string_view topic = in.until('\n');
  const auto file = in.rest();

  CursorConfig config;
  switch (mode & 3) {
    case 0: config.channel = channel_selector::Only{}; break;
    case 1: config.channel = channel_selector::ChannelId{channel_id}; break;
    default: config.channel = channel_selector::TopicName{std::string(topic), std::nullopt}; break;
  }
  config.file_size = file.size();
  config.timestamp_column_base = "_log_time";
  config.row_number_column_base = "_row_number";
  if (mode & 4) config.row_number_range = RowNumberRange{seed & 7, 1 + (seed & 7) + ((seed >> 3) & 63)};
  if (mode & 8) config.time_window = TimeWindow{std::int64_t(seed >> 16), std::nullopt};
  if (mode & 16) {
    config.limits.max_batch_rows = 1 + (seed & 15);
    config.limits.max_chunk_indexes = 16;
    config.limits.max_message_index_entries = 64;
    config.limits.max_materialized_row_items = 256;
    config.limits.max_message_value_visits = 4096;
  }
  const bool may_lie = (mode & 32) != 0;
  auto opened = ChannelCursor::open(std::move(config), 1, 2);
  if (!opened.ok()) {
    fuzz::check_error(*opened.error());
    return 0;
  }
  ChannelCursor& cursor = *opened;
  for (std::uint64_t turns = 0;; ++turns) {
    fuzz::check(turns < 8 * file.size() + 256, "the cursor makes no progress");
    const StepBudget budget{1 + choices.piece(8388608), static_cast<std::uint32_t>(1 + choices.next() % 4096)};
    StepEvent event = cursor.step(budget);
    if (auto* need = std::get_if<step_event::NeedBytes>(&event)) {
      ByteRequest req = need->request;
      fuzz::check(req.length <= file.size() && req.offset <= file.size() - req.length,
                  "a request past the end of the file");
      std::uint64_t n = req.length;
      if (may_lie && choices.next() % 32 == 0) {
        switch (choices.next() % 3) {
          case 0: n = n ? n - 1 : 1; break;
          case 1: req.sequence += 1; break;
          default: req.offset ^= 1; break;
        }
      }
      std::vector<std::uint8_t> bytes(n, 0);
      const std::uint64_t copy = std::min<std::uint64_t>(n, file.size() - need->request.offset);
      std::memcpy(bytes.data(), file.data() + need->request.offset, copy);
      auto r = cursor.supply(req, std::move(bytes));
      if (!r.ok()) {
        fuzz::check_error(*r.error());
        fuzz::check(cursor.phase() == CursorPhase::Failed, "a refused answer leaves the cursor running");
        return 0;
      }
      continue;
    }
    if (auto* batch = std::get_if<step_event::Batch>(&event)) {
      auto r = cursor.release(batch->ticket);
      fuzz::check(r.ok(), "releasing the outstanding batch failed");
      continue;
    }
    if (std::holds_alternative<step_event::Yield>(event) || std::holds_alternative<step_event::Schema>(event)) {
      continue;
    }
    if (auto* e = std::get_if<step_event::Error>(&event)) {
      fuzz::check(e->error != nullptr, "an error event without a record");
      fuzz::check_error(*e->error);
      fuzz::check(cursor.phase() == CursorPhase::Failed, "an error leaves the cursor running");
    }
    break;
  }
  // A finished cursor answers with its fixed refusal.
  StepEvent again = cursor.step(StepBudget{1, 1});
  fuzz::check(std::holds_alternative<step_event::Error>(again), "a finished cursor steps on");
  return 0;
}
