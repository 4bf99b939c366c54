// The whole channel cursor over an in-memory file: every request is
// answered from the file, except that the input may make an answer wrong
// (short, long, or naming another request), which the cursor must refuse.
// Budgets, limits, window, row range, selector, timestamp source and
// projection come from the input, and the input may cancel the cursor part
// way. Every batch must hold between one row and the row limit, its row
// numbers rising from batch to batch, its timestamps inside the window (or,
// without one, a message time's at or past the offset), its columns those
// the projection names; a channel schema too deep for pyarrow is flagged
// only when a projection narrowed the columns.
//
// Input: a mode byte, a 4-byte seed, a channel id (u16), three limit bytes
// (batch bytes, batch rows, row bytes), a timestamp byte, three signed
// 8-byte numbers (the timestamp offset, the window's start and end), then
// four lines each ended by a line feed: the topic, the timestamp field path,
// the include paths and the exclude paths; then the file. A path's names are
// separated by '.', a list's paths by ','; a name must be UTF-8.
//
// The mode's low two bits pick the selector (the only channel, the channel
// id, the topic); then 4 a row range (from the seed), 8 a time window, 16
// tight item and index limits, 32 wrong answers, 64 the three limit bytes,
// 128 a cancel part way. The timestamp byte's low two bits pick the kind
// (log time, publish time, a schema field for 2 and 3), bits 2 to 4 the unit
// (1 s, 2 ms, 3 us, 4 ns, any other none), 32 an include list (its line may
// be empty: nothing included), 64 and 128 the window's start and end.
#include "dravon/batch/cursor.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace dravon::batch;

// 16 bytes to 8 MiB: small enough that a row fills a batch by itself, is
// parked for the next one, or is refused as too large.
std::uint64_t byte_limit(std::uint8_t b) { return std::uint64_t((b & 15) + 1) << ((b >> 4) + 4); }

// The names of a path, split at '.'; empty names are kept for the
// configuration check to refuse.
FieldPath path_of(std::string_view text) {
  FieldPath out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// The paths of a list, split at ','; an empty line is an empty list.
std::vector<FieldPath> paths_of(std::string_view text) {
  std::vector<FieldPath> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.push_back(path_of(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// What the checks of a published batch need to know of the configuration.
struct Expected {
  DecodeLimits limits;
  std::optional<RowNumberRange> range;
  std::optional<TimeWindow> window;
  bool message_time = false;  // a log or publish time, which every row has
  std::int64_t offset = 0;
  std::optional<std::vector<FieldPath>> include;
  std::vector<FieldPath> exclude;
};

bool is_valid(const ArrowArray& column, std::int64_t i) {
  const auto* validity = static_cast<const std::uint8_t*>(column.buffers[0]);
  const std::int64_t at = column.offset + i;
  return validity == nullptr || ((validity[at / 8] >> (at % 8)) & 1) != 0;
}

// The value columns: those of an include list are named by the first name
// of one of its paths, and a path of one name excluded is no column.
void check_columns(const ArrowSchema& schema, const Expected& expected) {
  for (std::int64_t i = 2; i < schema.n_children; ++i) {
    const std::string_view name = schema.children[i]->name != nullptr ? schema.children[i]->name : "";
    if (expected.include) {
      bool named = false;
      for (const FieldPath& p : *expected.include) named = named || p.front() == name;
      fuzz::check(named, "a column the include list does not name");
    }
    for (const FieldPath& p : expected.exclude) {
      fuzz::check(p.size() != 1 || p.front() != name, "a column of an excluded field");
    }
  }
}

// Checks a published batch's size and its row numbers (the first column),
// which rise across every batch of the cursor and stay in the row range, and
// its timestamps (the second): inside the window when there is one; a
// message time's is never null and, since the time itself is not negative,
// never below the offset.
void check_batch(const PublishedBatch& batch, const Expected& expected, std::optional<std::uint64_t>& last_row) {
  fuzz::check(batch.rows >= 1 && static_cast<std::uint64_t>(batch.rows) <= expected.limits.max_batch_rows,
              "a batch of no rows or more than its limit");
  const ArrowArray& array = *batch.array.get();
  const ArrowSchema& schema = *batch.schema->schema.get();
  fuzz::check(array.length == batch.rows && array.n_children >= 2 && array.n_children == schema.n_children,
              "a batch array of the wrong shape");
  check_columns(schema, expected);
  const ArrowArray& numbers = *array.children[0];
  fuzz::check(numbers.length == batch.rows && numbers.n_buffers == 2, "a row-number column of the wrong shape");
  const auto* values = static_cast<const std::uint64_t*>(numbers.buffers[1]) + numbers.offset;
  const std::optional<RowNumberRange>& range = expected.range;
  for (std::int64_t i = 0; i < batch.rows; ++i) {
    fuzz::check(!last_row || values[i] > *last_row, "row numbers do not rise");
    fuzz::check(!range || (values[i] >= range->start && values[i] < range->end), "a row outside the row range");
    last_row = values[i];
  }
  const ArrowArray& stamps = *array.children[1];
  fuzz::check(stamps.length == batch.rows && stamps.n_buffers == 2, "a timestamp column of the wrong shape");
  const auto* times = static_cast<const std::int64_t*>(stamps.buffers[1]) + stamps.offset;
  const std::optional<TimeWindow>& window = expected.window;
  for (std::int64_t i = 0; i < batch.rows; ++i) {
    const bool valid = is_valid(stamps, i);
    if (window) {
      fuzz::check(valid, "a row without a timestamp inside a time window");
      fuzz::check(!window->start || times[i] >= *window->start, "a row before the time window");
      fuzz::check(!window->end || times[i] <= *window->end, "a row after the time window");
    } else if (expected.message_time) {
      fuzz::check(valid && times[i] >= expected.offset, "a message time missing or below its offset");
    }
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
  const std::uint8_t stamp = in.u8();
  const auto offset = static_cast<std::int64_t>(in.u64());
  const auto window_start = static_cast<std::int64_t>(in.u64());
  const auto window_end = static_cast<std::int64_t>(in.u64());
  const std::string_view topic = in.until('\n');
  const std::string_view stamp_path = in.until('\n');
  const std::string_view include = in.until('\n');
  const std::string_view exclude = in.until('\n');
  const auto file = in.rest();
  // Callers name fields with Python strings, so names are UTF-8.
  for (std::string_view names : {stamp_path, include, exclude}) {
    if (!dravon::text::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(names.data()), names.size())) return 0;
  }

  CursorConfig config;
  switch (mode & 3) {
    case 0: config.channel = channel_selector::Only{}; break;
    case 1: config.channel = channel_selector::ChannelId{channel_id}; break;
    default: config.channel = channel_selector::TopicName{std::string(topic), std::nullopt}; break;
  }
  config.file_size = file.size();
  config.timestamp_column_base = "_log_time";
  config.row_number_column_base = "_row_number";
  config.timestamp.kind = static_cast<TimestampKind>(std::min(stamp & 3, 2));
  // A path or unit given to a message time is refused when the cursor opens.
  if (!stamp_path.empty() || config.timestamp.kind == TimestampKind::schema_field) {
    config.timestamp.path = path_of(stamp_path);
  }
  if (const int unit = (stamp >> 2) & 7; unit >= 1 && unit <= 4) {
    config.timestamp.unit = static_cast<TimestampUnit>(unit - 1);
  }
  config.timestamp_offset_ns = offset;
  if ((stamp & 32) || !exclude.empty()) {
    Projection projection;
    if (stamp & 32) projection.include = paths_of(include);
    projection.exclude = paths_of(exclude);
    config.projection = std::move(projection);
  }
  if (mode & 4) config.row_number_range = RowNumberRange{seed & 7, 1 + (seed & 7) + ((seed >> 3) & 63)};
  if (mode & 8) {
    config.time_window = TimeWindow{};
    if (stamp & 64) config.time_window->start = window_start;
    if (stamp & 128) config.time_window->end = window_end;
  }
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
  Expected expected{config.limits, config.row_number_range, config.time_window,
                    config.timestamp.kind != TimestampKind::schema_field, offset, std::nullopt, {}};
  if (config.projection) {
    expected.include = config.projection->include;
    expected.exclude = config.projection->exclude;
  }
  const bool narrowed = config.projection && (config.projection->include || !config.projection->exclude.empty());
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
      check_batch(*batch->batch, expected, last_row);
      auto r = cursor.release(batch->ticket);
      fuzz::check(r.ok(), "releasing the outstanding batch failed");
      continue;
    }
    if (std::holds_alternative<step_event::Schema>(event)) {
      // Without a projection the value columns are the channel's, which the
      // set-up refuses when too deep; only a narrowed cursor reads on.
      const auto channel = cursor.channel_schema();
      fuzz::check(channel != nullptr, "a schema event without a channel schema");
      if (channel->too_deep) {
        fuzz::check(narrowed, "a channel schema too deep for columns the set-up took");
        fuzz::check_error(*channel->too_deep);
      }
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
