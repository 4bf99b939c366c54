// CDR payloads (XCDR1 and XCDR2 of OMG XTypes, both byte orders) decoded
// against a MessageSchema into ValueSink events.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dravon/decode/wire/wire_format.hpp"
#include "dravon/decode/wire/wire_limits.hpp"

namespace dravon::decode::wire::cdr {

// The fields of one mutable struct by member id: an explicit id, else the
// previous field's id plus 1 (0 for the first field).
struct MemberIdTable {
  // (member id, field index), sorted by id; of fields sharing an id only the
  // first in declaration order is kept.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_id;
  // When the ids are few and small (the usual 0 to n-1): field index + 1 by
  // id, 0 for none; `by_id` is then left empty.
  std::vector<std::uint32_t> dense;
  // The first field whose automatic id would pass 4,294,967,295.
  std::optional<std::size_t> overflow_field;

  static MemberIdTable build(const schema::MessageDef& m);
  std::optional<std::uint32_t> find(std::uint32_t id) const;
};

// The case labels of a union with many cases, sorted for lookup; of cases
// sharing a label only the first declared is kept, as a scan would find it.
// Empty for unions whose few cases a scan serves as fast.
struct UnionCaseTable {
  std::vector<std::pair<std::int64_t, std::uint64_t>> by_label;

  static UnionCaseTable build(const schema::MessageDef& m);
};

struct CdrOptions {
  // ROS 2 type support gives a message without fields one uint8 member, so
  // such a nested message takes one byte on the wire. IDL texts declare that
  // member themselves; ROS 2 message definitions leave it implicit.
  bool empty_struct_takes_byte = false;
};

class CdrWire final : public WireFormat {
 public:
  CdrWire() = default;
  explicit CdrWire(CdrOptions options) : options_(options) {}

  void prepare(const schema::MessageSchema& schema) override;
  DecodeResult<void> decode_to_sink(const schema::MessageSchema& schema, Bytes payload,
                                    ValueSink& sink) const override;

 private:
  CdrOptions options_;
  // Member id tables of the mutable structs of the prepared schema, by
  // message index; other schemas build theirs per payload.
  const schema::MessageSchema* prepared_ = nullptr;
  std::vector<MemberIdTable> member_ids_;
  // Sorted case labels of the prepared schema's larger unions, by message index.
  std::vector<UnionCaseTable> union_cases_;
};

}  // namespace dravon::decode::wire::cdr
