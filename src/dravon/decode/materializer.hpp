// The sink that turns one message's decoded values into a row, charging the
// message against the row limits and answering field selection from the
// decode projection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dravon/decode/materialized_value.hpp"
#include "dravon/decode/projection.hpp"
#include "dravon/decode/value_sink.hpp"
#include "dravon/error/codec_error.hpp"
#include "dravon/result.hpp"

namespace dravon::decode {

struct MaterializerLimits {
  std::uint64_t max_items = 0;   // max_materialized_row_items
  std::uint64_t max_bytes = 0;   // max_materialized_row_bytes
  std::uint64_t max_visits = 0;  // max_message_value_visits
};

class Materializer final : public ValueSink {
 public:
  // `decode_tree` (may be null: no projection) must outlive the materializer.
  // `storage` is a row to refill (cleared first), so that a cursor can reuse
  // one row's buffers for the next message.
  Materializer(const ProjectionTree* decode_tree, MaterializerLimits limits,
               MaterializedValue storage = {});

  // The recorded abort, or null while running.
  const error::DecodeAbort* status() const;
  // The bytes charged so far for the values of the row (reservations aside).
  std::uint64_t charged_bytes() const { return byte_count_; }
  // The row (a Struct at root()), or the recorded abort.
  Result<MaterializedValue, error::DecodeAbort> finish() &&;

  bool wants_values() override { return true; }
  bool wants_tree() override { return true; }
  bool has_selection() override;
  bool selects_path(std::string_view, std::string_view) override { return true; }
  bool selects_field(std::string_view path, std::string_view name) override;
  bool is_strict() override { return true; }
  ChargeResult charge(const ChargeEvent& event) override;
  void release(std::uint64_t bytes) override;
  void number(std::string_view path, std::string_view name, NumericValue value) override;
  void time(std::string_view path, std::string_view name, std::uint32_t sec, std::uint32_t nsec) override;
  void string(std::string_view path, std::string_view name, std::string_view text) override;
  void null(std::string_view path, std::string_view name) override;
  void bytes(std::string_view path, std::string_view name, Bytes data) override;
  void numeric_array(std::string_view path, std::string_view name, NumericKind kind, Bytes data) override;
  void numeric_array_owned(std::string_view path, std::string_view name, NumericKind kind,
                           ByteBuffer&& data) override;
  void begin_struct(std::string_view name) override;
  void end_struct() override;
  void begin_list(std::string_view name, std::uint64_t count) override;
  void end_list() override;

 private:
  // Left to the implementation: counters, frame stack (indices of open
  // containers in row_, with the projection node each one stands at), status.
  struct Frame {
    std::uint64_t node;               // index of the container in row_
    const ProjectionNode* selection;  // null: everything below is selected
    bool list;                        // a List (its elements take no name)
  };

  // The stack of open containers. Rows rarely nest deeply, so the first
  // levels live inside the materializer and a message costs no allocation
  // for them.
  class FrameStack {
   public:
    bool empty() const { return size_ == 0; }
    Frame& back() { return at(size_ - 1); }
    const Frame& back() const { return const_cast<FrameStack*>(this)->back(); }
    void push_back(const Frame& f) {
      if (size_ < kInline) inline_[size_] = f;
      else spill_.push_back(f);
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInline) spill_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 32;
    Frame& at(std::size_t i) { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    Frame inline_[kInline];
    std::vector<Frame> spill_;
    std::size_t size_ = 0;
  };

  // Records an abort and answers false.
  [[gnu::cold]] bool record(error::AbortResource resource, std::uint64_t limit,
                            std::optional<std::uint64_t> required);
  // charge for every kind and every outcome.
  [[gnu::noinline]] ChargeResult charge_slow(const ChargeEvent& event);
  bool check_items(std::uint64_t demand, bool commit);
  bool check_bytes(std::uint64_t charge, bool commit, bool reserve);
  // Charges one value of `items` items and `fixed` + name + payload bytes.
  bool admit(std::uint64_t items, std::uint64_t name_length, std::uint64_t payload_length, std::uint64_t fixed);
  [[gnu::noinline]] bool admit_slow(std::uint64_t items, std::uint64_t name_length, std::uint64_t payload_length,
                                    std::uint64_t fixed);
  // As admit for one typed array, unless it was charged ahead.
  bool admit_array(std::uint64_t name_length, std::uint64_t data_length);
  // The name a new value takes in the innermost container.
  std::string_view member_name(std::string_view name) const {
    return frames_.back().list ? std::string_view() : name;
  }
  void attached() { row_.count_child(frames_.back().node); }
  void open(ValueKind kind, std::string_view name);
  void close();

  const ProjectionTree* tree_;
  MaterializerLimits limits_;
  MaterializedValue row_;
  FrameStack frames_;
  std::optional<error::DecodeAbort> status_;
  std::uint64_t item_count_ = 0;
  std::uint64_t byte_count_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t visit_count_ = 0;
  bool array_precharged_ = false;
  // Containers opened after the decoder closed the root: their values are
  // dropped, they are only counted to match their brackets.
  std::uint64_t orphan_depth_ = 0;
};

}  // namespace dravon::decode
