#include "dravon/decode/materializer.hpp"

#include <limits>
#include <utility>

namespace dravon::decode {
namespace {

using error::AbortResource;
using error::DecodeAbort;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The estimated memory of one value, whatever it holds.
constexpr std::uint64_t kValueBytes = 32;
// A time value: its struct, "sec" and "nsec", with their names.
constexpr std::uint64_t kTimeBytes = kValueBytes + (kValueBytes + 3) + (kValueBytes + 4);

// Stands for "nothing below is selected": a node without children, so that
// every lookup below it fails.
const ProjectionNode kNothingSelected{};

}  // namespace

Materializer::Materializer(const ProjectionTree* decode_tree, MaterializerLimits limits,
                           MaterializedValue storage)
    : tree_(decode_tree), limits_(limits), row_(std::move(storage)) {
  row_.clear();
  const std::uint64_t root = row_.open_container(ValueKind::Struct, "");
  frames_.push_back(Frame{root, tree_ == nullptr || tree_->root.whole ? nullptr : &tree_->root, false});
}

const error::DecodeAbort* Materializer::status() const { return status_ ? &*status_ : nullptr; }

bool Materializer::has_selection() { return tree_ != nullptr; }

bool Materializer::selects_field(std::string_view, std::string_view name) {
  if (tree_ == nullptr) return true;
  if (frames_.empty()) {
    // Only a decoder that closed more containers than it opened gets here;
    // nothing it delivers is kept, so the answer only has to be consistent.
    return false;
  }
  const ProjectionNode* at = frames_.back().selection;
  if (at == nullptr) return true;
  if (at->children.empty()) return false;
  return at->find(name) != nullptr;
}

// --- the two shared checks ---

bool Materializer::record(AbortResource resource, std::uint64_t limit, std::optional<std::uint64_t> required) {
  status_ = DecodeAbort{resource, limit, required};
  return false;
}

bool Materializer::check_items(std::uint64_t demand, bool commit) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(item_count_, demand, &total))
    return record(AbortResource::materialized_row_items, limits_.max_items, std::nullopt);
  if (total > limits_.max_items) return record(AbortResource::materialized_row_items, limits_.max_items, total);
  if (commit) item_count_ = total;
  return true;
}

bool Materializer::check_bytes(std::uint64_t charge, bool commit, bool reserve) {
  std::uint64_t total = 0;
  if (__builtin_add_overflow(byte_count_, charge, &total) || __builtin_add_overflow(total, reserved_bytes_, &total))
    return record(AbortResource::materialized_row_bytes, limits_.max_bytes, std::nullopt);
  if (total > limits_.max_bytes) return record(AbortResource::materialized_row_bytes, limits_.max_bytes, total);
  if (commit) {
    if (reserve) reserved_bytes_ += charge;
    else byte_count_ += charge;
  }
  return true;
}

// The common case, every limit far away, in one pass; the exact order of
// the checks and the abort they record are left to admit_slow.
inline bool Materializer::admit(std::uint64_t items, std::uint64_t name_length, std::uint64_t payload_length,
                                std::uint64_t fixed) {
  std::uint64_t charge = 0, new_items = 0, new_bytes = 0, total = 0;
  // One statement a sum, since each may read the one before; no branch is
  // taken until all are known.
  unsigned wraps = __builtin_add_overflow(fixed, name_length, &charge);
  wraps |= __builtin_add_overflow(charge, payload_length, &charge);
  wraps |= __builtin_add_overflow(item_count_, items, &new_items);
  wraps |= __builtin_add_overflow(byte_count_, charge, &new_bytes);
  wraps |= __builtin_add_overflow(new_bytes, reserved_bytes_, &total);
  wraps |= new_items > limits_.max_items;
  wraps |= total > limits_.max_bytes;
  if (__builtin_expect(wraps, 0))
    return admit_slow(items, name_length, payload_length, fixed);
  item_count_ = new_items;
  byte_count_ = new_bytes;
  return true;
}

bool Materializer::admit_slow(std::uint64_t items, std::uint64_t name_length, std::uint64_t payload_length,
                              std::uint64_t fixed) {
  std::uint64_t charge = 0;
  if (__builtin_add_overflow(fixed, name_length, &charge) || __builtin_add_overflow(charge, payload_length, &charge))
    return record(AbortResource::materialized_row_bytes, limits_.max_bytes, std::nullopt);
  return check_items(items, true) && check_bytes(charge, true, false);
}

// --- charges ---

// Polls, visit charges and container checks come many times per row: while
// every limit is far, they are taken here without the frame the other kinds
// need; charge_slow decides every other case, and the abort it records.
ChargeResult Materializer::charge(const ChargeEvent& event) {
  if (__builtin_expect(!status_.has_value(), 1)) {
    std::uint64_t total = 0;
    switch (event.kind) {
      case ChargeEvent::Poll: return {};
      case ChargeEvent::Visits:
        if (!__builtin_add_overflow(visit_count_, event.count, &total) && total <= limits_.max_visits) {
          visit_count_ = total;
          return {};
        }
        break;
      case ChargeEvent::Container: {
        // A check only: nothing is counted until the values arrive.
        std::uint64_t items = 0, bytes = 0;
        // One statement a sum, since each may read the one before.
        unsigned wraps = __builtin_add_overflow(event.count, 1, &items);
        wraps |= __builtin_add_overflow(item_count_, items, &total);
        wraps |= __builtin_mul_overflow(items, kValueBytes, &bytes);
        wraps |= __builtin_add_overflow(byte_count_, bytes, &bytes);
        wraps |= __builtin_add_overflow(bytes, reserved_bytes_, &bytes);
        if (!wraps && total <= limits_.max_items && bytes <= limits_.max_bytes) return {};
        break;
      }
      default: break;
    }
  }
  return charge_slow(event);
}

ChargeResult Materializer::charge_slow(const ChargeEvent& event) {
  if (status_) return fail(*status_);
  if (event.kind == ChargeEvent::Poll) return {};
  bool ok = true;
  switch (event.kind) {
    case ChargeEvent::Poll: break;
    case ChargeEvent::Visits: {
      std::uint64_t total = 0;
      if (__builtin_add_overflow(visit_count_, event.count, &total))
        ok = record(AbortResource::message_value_visits, limits_.max_visits, std::nullopt);
      else if (total > limits_.max_visits)
        ok = record(AbortResource::message_value_visits, limits_.max_visits, total);
      else
        visit_count_ = total;
      break;
    }
    case ChargeEvent::Container: {
      const std::uint64_t n = event.count;
      if (n == kMax) {
        ok = record(AbortResource::materialized_row_items, limits_.max_items, std::nullopt);
        break;
      }
      std::uint64_t bytes = 0;
      ok = check_items(n + 1, false);
      if (ok && __builtin_mul_overflow(n + 1, kValueBytes, &bytes))
        ok = record(AbortResource::materialized_row_bytes, limits_.max_bytes, std::nullopt);
      else if (ok)
        ok = check_bytes(bytes, false, false);
      break;
    }
    case ChargeEvent::NumericArray: {
      std::uint64_t data = 0;
      std::uint64_t c = 0;
      if (__builtin_mul_overflow(event.count, event.width, &data) || data >= kMax - (kValueBytes - 1) ||
          __builtin_add_overflow(data + kValueBytes, event.name_length, &c)) {
        ok = record(AbortResource::materialized_row_bytes, limits_.max_bytes, std::nullopt);
        break;
      }
      ok = check_items(1, true) && check_bytes(c, true, false);
      if (ok) array_precharged_ = true;
      break;
    }
    case ChargeEvent::Reserve: ok = check_bytes(event.count, true, true); break;
    default: break;
  }
  if (!ok) return fail(*status_);
  return {};
}

void Materializer::release(std::uint64_t bytes) {
  reserved_bytes_ = bytes > reserved_bytes_ ? 0 : reserved_bytes_ - bytes;
}

// --- values ---

void Materializer::number(std::string_view, std::string_view name, NumericValue value) {
  if (status_ || !admit(1, name.size(), 0, kValueBytes) || frames_.empty()) return;
  const std::string_view as = member_name(name);
  switch (value.kind) {
    case NumericValue::Kind::F64: row_.push_float(as, value.f64); break;
    case NumericValue::Kind::I64: row_.push_int(as, value.i64); break;
    case NumericValue::Kind::U64: row_.push_uint(as, value.u64); break;
    case NumericValue::Kind::Bool: row_.push_bool(as, value.boolean); break;
  }
  attached();
}

void Materializer::time(std::string_view, std::string_view name, std::uint32_t sec, std::uint32_t nsec) {
  if (status_ || !admit(3, name.size(), 0, kTimeBytes) || frames_.empty()) return;
  row_.push_time(member_name(name), sec, nsec);
  attached();
}

void Materializer::string(std::string_view, std::string_view name, std::string_view text) {
  if (status_ || !admit(1, name.size(), text.size(), kValueBytes) || frames_.empty()) return;
  row_.push_string(member_name(name), text);
  attached();
}

void Materializer::null(std::string_view, std::string_view name) {
  if (status_ || !admit(1, name.size(), 0, kValueBytes) || frames_.empty()) return;
  row_.push_null(member_name(name));
  attached();
}

void Materializer::bytes(std::string_view, std::string_view name, Bytes data) {
  if (status_ || !admit(1, name.size(), data.size(), kValueBytes) || frames_.empty()) return;
  row_.push_bytes(member_name(name), data);
  attached();
}

bool Materializer::admit_array(std::uint64_t name_length, std::uint64_t data_length) {
  if (std::exchange(array_precharged_, false)) return true;
  return admit(1, name_length, data_length, kValueBytes);
}

void Materializer::numeric_array(std::string_view, std::string_view name, NumericKind kind, Bytes data) {
  if (status_ || !admit_array(name.size(), data.size()) || frames_.empty()) return;
  row_.push_numeric_array(member_name(name), kind, data);
  attached();
}

void Materializer::numeric_array_owned(std::string_view, std::string_view name, NumericKind kind,
                                       ByteBuffer&& data) {
  if (status_ || !admit_array(name.size(), data.size()) || frames_.empty()) {
    ByteBuffer dropped(std::move(data));
    return;
  }
  row_.push_numeric_array_owned(member_name(name), kind, std::move(data));
  attached();
}

// --- containers ---

void Materializer::open(ValueKind kind, std::string_view name) {
  if (status_ || !admit(1, name.size(), 0, kValueBytes)) return;
  if (frames_.empty()) {
    // Below a root the decoder already closed: kept only for bracket
    // matching, its values go nowhere.
    ++orphan_depth_;
    return;
  }
  const Frame& parent = frames_.back();
  const ProjectionNode* selection = parent.selection;
  // Array levels take no name, so a list element (empty name) stays at its
  // list's node.
  if (selection != nullptr && !name.empty()) {
    if (selection->children.empty()) {
      selection = &kNothingSelected;
    } else {
      selection = selection->find(name);
      if (selection == nullptr) selection = &kNothingSelected;
      else if (selection->whole) selection = nullptr;
    }
  }
  const std::uint64_t index = row_.open_container(kind, member_name(name));
  row_.count_child(parent.node);
  frames_.push_back(Frame{index, selection, kind == ValueKind::List});
}

void Materializer::begin_struct(std::string_view name) { open(ValueKind::Struct, name); }

void Materializer::begin_list(std::string_view name, std::uint64_t) { open(ValueKind::List, name); }

void Materializer::close() {
  if (status_) return;
  if (orphan_depth_ != 0) {
    --orphan_depth_;
    return;
  }
  if (frames_.empty()) return;
  const std::uint64_t index = frames_.back().node;
  frames_.pop_back();
  row_.close_container(index);
}

void Materializer::end_struct() { close(); }

void Materializer::end_list() { close(); }

Result<MaterializedValue, error::DecodeAbort> Materializer::finish() && {
  if (status_) return fail(*status_);
  if (frames_.empty()) {
    // The decoder closed the root itself: whatever it held was dropped with
    // it, and the row is an empty struct.
    row_.clear();
    row_.close_container(row_.open_container(ValueKind::Struct, ""));
    row_.seal();
    return std::move(row_);
  }
  while (!frames_.empty()) {
    close();
  }
  row_.seal();
  return std::move(row_);
}

}  // namespace dravon::decode
