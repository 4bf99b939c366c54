// Mutated schema texts: whatever the bytes, reading returns a schema or an
// error, and a returned schema keeps the model's invariants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "idl/idl_test_support.hpp"

namespace {

using namespace idl_test;


// An ASSERT here returns only from this function; the caller detects it with HasFatalFailure().
void expect_invariants(const MessageSchema& s) {
  ASSERT_LT(s.root_index, s.messages.size());
  for (const MessageDef& m : s.messages) {
    for (const FieldDef& f : m.fields) {
      if (f.field_kind == FieldKind::Message) {
        ASSERT_LT(f.message_index, s.messages.size());
      }
      switch (f.array_kind) {
        // None has no dimensions; Fixed must have a fixed first dimension, and Sequence a first
        // dimension that is not fixed.
        case ArrayKind::None: ASSERT_TRUE(f.dims.empty()) << f.name; break;
        case ArrayKind::Fixed: ASSERT_TRUE(!f.dims.empty() && f.dims[0].is_fixed()) << f.name; break;
        case ArrayKind::Sequence: ASSERT_TRUE(!f.dims.empty() && !f.dims[0].is_fixed()) << f.name; break;
      }
    }
    if (m.union_info) {
      if (m.union_info->default_member) {
        ASSERT_LT(*m.union_info->default_member, m.fields.size());
      }
      // Every union case label must name a member that indexes into the message's fields.
      for (const auto& [label, member] : m.union_info->cases) ASSERT_LT(member, m.fields.size());
    }
  }
}

TEST(IdlMutation, MutatedTextsNeverBreakTheReader) {
  // The second seed joins the Imu and Header fixtures with a line of 80 '=' and an "IDL:
  // std_msgs/msg/Header" line; the third puts typedefs, an enum, a union with a default case and
  // annotations into one text.
  const std::string seeds[] = {
      slurp(kFixtures / "dds" / "Status.idl"),
      slurp(kFixtures / "ros2" / "sensor_msgs__msg__Imu.idl") + "\n" + std::string(80, '=') +
          "\nIDL: std_msgs/msg/Header\n" + slurp(kFixtures / "ros2" / "std_msgs__msg__Header.idl"),
      "typedef long Vec3[3]; typedef Vec3 Mat[2]; typedef sequence<Mat, 4> Mats;\n"
      "enum E { @value(2) A, B }; union U switch (E) { case A: Mats m; case E::B: default: string s; };\n"
      "@mutable @autoid(HASH) struct S { @id(0x10) U u; @optional wstring<3> w; unsigned short n[2]; };",
  };
  // Tokens inserted by the edits: brackets, comment and literal openers, keywords, an overflowing
  // number, line breaks and stray high bytes.
  static constexpr std::string_view kPieces[] = {
      "{", "}", "(", ")", "<", ">", "[", "]", ";", ",", ":", "::", "\"", "'", "/*", "//", "@value(",
      "@id(", "union", "struct", "enum", "typedef", "module", "sequence<", "case 1:", "default:",
      "0x", "08", "99999999999999999999", "\n", "\r\n", "#", "IDL: x", "===", "wstring<", "unsigned short",
      "\xff", "\xe2\x82", "S", "U", "E", "$discriminator", "$wstring",
  };
  // IDL_MUTATION_ROUNDS overrides the default of 2000; a value that is not a number gives 0
  // rounds.
  const int rounds = std::getenv("IDL_MUTATION_ROUNDS") ? std::atoi(std::getenv("IDL_MUTATION_ROUNDS")) : 2000;
  // A fixed seed, so each run edits the texts the same way and a failing round can be reproduced.
  std::mt19937_64 rng(20260301);
  for (int round = 0; round < rounds; ++round) {
    // Seeds are taken in turn: rounds 0, 3 and 6 start from the first seed.
    std::string text = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Editing stops once the text is empty, since `rng() % text.size()` would otherwise divide by
    // zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        // Removes 1 to 16 bytes; erase() stops at the end of the text.
        case 0: text.erase(at, 1 + rng() % 16); break;
        case 1: text.insert(at, kPieces[rng() % std::size(kPieces)]); break;
        case 2: text[at] = static_cast<char>(rng() % 256); break;
        case 3: {  // repeat a slice
          // Clamped to the bytes left: at 10 in a 15-byte text, at most 5 bytes are repeated.
          const std::size_t len = std::min<std::size_t>(1 + rng() % 64, text.size() - at);
          text.insert(at, text.substr(at, len));
          break;
        }
      }
    }
    // Each text is read under all five root names, so names its seed lacks also exercise the
    // not-found paths.
    for (std::string_view name : {"dds_demo::Status", "sensor_msgs/msg/Imu", "S", "U", "Track"}) {
      auto r = dravon::decode::schema::idl::parse_idl_schema(text, name);
      if (r.ok()) {
        expect_invariants(*r);
      } else {
        EXPECT_EQ(r.error().kind(), dravon::DecodeError::Kind::Decode);
      }
      // Stops at the first broken schema and reports the round, the name and the text that broke
      // it.
      if (HasFatalFailure()) {
        ADD_FAILURE() << "round " << round << " name " << name << " text:\n" << text;
        return;
      }
    }
  }
}

}  // namespace
