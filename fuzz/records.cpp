// One record body decoded by opcode. Input: the opcode byte, then the body.
// A Message body is also decoded by the hot-path reader, which must agree.
#include "fuzz_support.hpp"
#include "mcap/read.hpp"

namespace {

// An empty view is accepted wherever its pointer lies, because it reaches no bytes.
void check_view_inside(mcap::ByteView view, mcap::ByteView body) {
  if (view.empty()) return;
  fuzz::check(view.data() >= body.data() && view.data() + view.size() <= body.data() + body.size(),
              "a byte payload points outside its record body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t opcode = in.u8();
  const mcap::ByteView body = in.rest();
  auto r = mcap::decode_record(opcode, body);
  if (!r.ok()) {
    const std::string text = r.error().text();
    fuzz::check(!text.empty(), "record failure without a text");
  } else {
    // Any record with a `data` member, a Chunk's records and an unknown record's body must each
    // point inside the body they were decoded from.
    std::visit(
        [&](const auto& rec) {
          using T = std::decay_t<decltype(rec)>;
          if constexpr (requires { rec.data; }) check_view_inside(rec.data, body);
          if constexpr (std::is_same_v<T, mcap::Chunk>) check_view_inside(rec.records, body);
          if constexpr (std::is_same_v<T, mcap::UnknownRecord>) check_view_inside(rec.body, body);
        },
        *r);
    // Opcodes 1 to 15 must yield the variant alternative at opcode − 1, and any other opcode must
    // yield alternative 15. For example, opcode 0 and opcode 0x80 both yield 15.
    fuzz::check(r->index() == (opcode >= 1 && opcode <= 15 ? opcode - 1u : 15u), "record of the wrong kind");
  }
  // The Message reader must match the full decoder: the same success, the same fields, a payload
  // over the same bytes, and the same failure text.
  if (opcode == mcap::opcode::Message) {
    auto m = mcap::decode_message(body);
    fuzz::check(m.ok() == r.ok(), "the two Message readers disagree on success");
    if (m.ok()) {
      const auto& full = std::get<mcap::Message>(*r);
      fuzz::check(m->channel_id == full.channel_id && m->sequence == full.sequence &&
                      m->log_time == full.log_time && m->publish_time == full.publish_time &&
                      m->data.data() == full.data.data() && m->data.size() == full.data.size(),
                  "the two Message readers disagree on the record");
    } else {
      fuzz::check(m.error().text() == r.error().text(), "the two Message readers disagree on the failure");
    }
  }
  return 0;
}
