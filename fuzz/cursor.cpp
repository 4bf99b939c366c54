// The whole channel cursor over an in-memory file: every request is
// answered from the file, except that the input may make an answer wrong
// (short, long, or naming another request), which the cursor must refuse.
// Budgets, limits, window, row range and selector come from the input, and
// the input may cancel the cursor part way. Every batch must hold between
// one row and the row limit, its row numbers rising from batch to batch.
//
// Input: a mode byte, a 4-byte seed, a channel id (u16), three limit bytes
// (batch bytes, batch rows, row bytes), a topic up to a line feed, then the
// file.
#include "dravon/batch/cursor.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace dravon::batch;

// 16 bytes to 8 MiB: small enough that a row fills a batch by itself, is
// parked for the next one, or is refused as too large.
std::uint64_t byte_limit(std::uint8_t b) { return std::uint64_t((b & 15) + 1) << ((b >> 4) + 4); }

// Checks a published batch's size and its row numbers (the first column),
// which rise across every batch of the cursor and stay in the row range.
void check_batch(const PublishedBatch& batch, const DecodeLimits& limits, const std::optional<RowNumberRange>& range,
                 std::optional<std::uint64_t>& last_row) {
  fuzz::check(batch.rows >= 1 && static_cast<std::uint64_t>(batch.rows) <= limits.max_batch_rows,
              "a batch of no rows or more than its limit");
  const ArrowArray& array = *batch.array.get();
  fuzz::check(array.length == batch.rows && array.n_children >= 2, "a batch array of the wrong shape");
  const ArrowArray& numbers = *array.children[0];
  fuzz::check(numbers.length == batch.rows && numbers.n_buffers == 2, "a row-number column of the wrong shape");
  const auto* values = static_cast<const std::uint64_t*>(numbers.buffers[1]) + numbers.offset;
  for (std::int64_t i = 0; i < batch.rows; ++i) {
    fuzz::check(!last_row || values[i] > *last_row, "row numbers do not rise");
    fuzz::check(!range || (values[i] >= range->start && values[i] < range->end), "a row outside the row range");
    last_row = values[i];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  const std::uint32_t seed = in.u32();
  fuzz::Choices choices(seed);
  const std::uint16_t channel_id = in.u16();
  const std::uint8_t batch_bytes = in.u8();
  const std::uint8_t batch_rows = in.u8();
  const std::uint8_t row_bytes = in.u8();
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
  if (mode & 64) {
    config.limits.max_batch_bytes = byte_limit(batch_bytes);
    config.limits.max_batch_rows = 1 + batch_rows;
    config.limits.max_materialized_row_bytes = byte_limit(row_bytes);
  }
  const DecodeLimits limits = config.limits;
  const std::optional<RowNumberRange> range = config.row_number_range;
  const bool may_cancel = (mode & 128) != 0;
  const bool may_lie = (mode & 32) != 0;
  auto opened = ChannelCursor::open(std::move(config), 1, 2);
  if (!opened.ok()) {
    fuzz::check_error(*opened.error());
    return 0;
  }
  ChannelCursor& cursor = *opened;
  std::optional<std::uint64_t> last_row;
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
      fuzz::check(batch->batch != nullptr, "a batch event without a batch");
      check_batch(*batch->batch, limits, range, last_row);
      auto r = cursor.release(batch->ticket);
      fuzz::check(r.ok(), "releasing the outstanding batch failed");
      continue;
    }
    if (std::holds_alternative<step_event::Yield>(event) || std::holds_alternative<step_event::Schema>(event)) {
      // Cancelling drops whatever the cursor holds, a batch in progress too.
      if (may_cancel && choices.next() % 8 == 0) {
        cursor.cancel();
        fuzz::check(cursor.phase() == CursorPhase::Cancelled, "a cancelled cursor is not cancelled");
        break;
      }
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
