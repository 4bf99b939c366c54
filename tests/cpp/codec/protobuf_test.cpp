/*
 * Builds descriptor sets in memory and checks how ProtobufCodec::make turns serialized set bytes
 * plus a message name into a codec. The helpers file, message and field fill descriptor protos,
 * and set_of serializes them in the order given. The tests cover several behaviours: names in
 * slash or dot form resolve to the same message, an unknown name produces an error listing the
 * available messages, broken sets are refused while the pool is built, and every decode call is
 * refused. A seeded random-mutation loop only requires that make returns for damaged input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "dravon/decode/protobuf.hpp"
#include "dravon/log/log.hpp"
#include "wire/recording_sink.hpp"

using namespace dravon;
using namespace dravon::decode;
namespace pb = google::protobuf;

namespace {

// Every file is proto3, and deps become dependency entries in the given order. Whether those
// dependencies exist is left to the pool build, which the missing-import case relies on.
pb::FileDescriptorProto file(const std::string& name, const std::string& package,
                             std::vector<std::string> deps = {}) {
  pb::FileDescriptorProto f;
  f.set_name(name);
  f.set_package(package);
  f.set_syntax("proto3");
  for (auto& d : deps) f.add_dependency(d);
  return f;
}

pb::DescriptorProto* message(pb::FileDescriptorProto& f, const std::string& name) {
  auto* m = f.add_message_type();
  m->set_name(name);
  return m;
}

// Every field is LABEL_OPTIONAL. type_name is set only when non-empty, so scalar fields carry none
// and message fields pass a fully qualified name with a leading dot, such as ".pkg.Point".
void field(pb::DescriptorProto* m, const std::string& name, int number, pb::FieldDescriptorProto::Type type,
           const std::string& type_name = "") {
  auto* fd = m->add_field();
  fd->set_name(name);
  fd->set_number(number);
  fd->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  fd->set_type(type);
  if (!type_name.empty()) fd->set_type_name(type_name);
}

// Files keep the vector's order in the set, which lets tests put a dependent file ahead of the
// file it imports.
std::string set_of(std::vector<pb::FileDescriptorProto> files) {
  pb::FileDescriptorSet set;
  for (auto& f : files) *set.add_file() = f;
  return set.SerializeAsString();
}

// Reinterprets the string's chars as unsigned bytes, so the string passed in must still exist
// while the Bytes are used.
Bytes as_bytes(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A set of two files listed dependent-first: b.proto imports a.proto and
// google/protobuf/timestamp.proto (which the set does not carry).
std::string two_file_set() {
  auto a = file("pkg/a.proto", "pkg");
  auto* point = message(a, "Point");
  field(point, "x", 1, pb::FieldDescriptorProto::TYPE_DOUBLE);
  field(point, "y", 2, pb::FieldDescriptorProto::TYPE_DOUBLE);
  auto* nested = point->add_nested_type();
  nested->set_name("Tag");
  auto* e = a.add_enum_type();
  e->set_name("Color");
  e->add_value()->set_name("RED");
  auto b = file("pkg/b.proto", "pkg", {"pkg/a.proto", "google/protobuf/timestamp.proto"});
  auto* path = message(b, "Path");
  field(path, "points", 1, pb::FieldDescriptorProto::TYPE_MESSAGE, ".pkg.Point");
  // The timestamp file is absent from the set, yet ResolvesInAnyFileOrderAndLogs expects make to
  // succeed for pkg.Path. The "missing import" case below fails for missing.proto.
  field(path, "stamp", 2, pb::FieldDescriptorProto::TYPE_MESSAGE, ".google.protobuf.Timestamp");
  field(path, "name", 3, pb::FieldDescriptorProto::TYPE_STRING);
  // b comes before a here, so resolution must not depend on dependencies appearing first.
  return set_of({b, a});
}

// Formats each record as "level target message", with the level cast to int. The resolution record
// appears as 4 and is dropped at Info.
class CaptureLog : public log::Sink {
 public:
  // Accepts everything, so filtering comes only from the threshold given to replace_sink.
  bool enabled(log::Level, std::string_view) override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    records.push_back(text::cat(static_cast<int>(level), " ", target, " ", message));
  }
  std::vector<std::string> records;
};

}  // namespace

TEST(ProtobufCodec, ResolvesInAnyFileOrderAndLogs) {
  CaptureLog capture;
  // The sink is a local, so the final replace_sink(nullptr, Off) must run before capture is
  // destroyed.
  log::replace_sink(&capture, log::Level::Debug);
  std::string set = two_file_set();
  // Both spellings normalise to pkg.Path, and each successful make writes one debug record, giving
  // 2 records in total.
  for (std::string_view name : {"pkg/Path", "pkg.Path"}) {
    auto r = ProtobufCodec::make(as_bytes(set), name);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ((*r)->message().full_name(), "pkg.Path");
  }
  ASSERT_EQ(capture.records.size(), 2u);
  // The record shows the requested name, the resolved name and the field count: points, stamp and
  // name make 3.
  EXPECT_EQ(capture.records[0], "4 dravon::decode::protobuf Protobuf decoder: schema 'pkg/Path' resolved to 'pkg.Path' (3 fields)");
  // Disabled debug records: nothing is written, the result is the same.
  log::replace_sink(&capture, log::Level::Info);
  // A nested message resolves by its dotted path. At Info the debug record is not written, so the
  // count stays 2.
  EXPECT_TRUE(ProtobufCodec::make(as_bytes(set), "pkg.Point.Tag").ok());
  EXPECT_EQ(capture.records.size(), 2u);
  log::replace_sink(nullptr, log::Level::Off);
}

TEST(ProtobufCodec, NotFoundListsEveryMessage) {
  std::string set = two_file_set();
  struct Case {
    std::string name;
    std::string normalized;
  };
  // An enum name, a bare package, an unknown name in slash form and an unqualified message name
  // all fail. Only the slash in "pkg/Nope" changes under normalisation.
  const Case cases[] = {{"pkg.Color", "pkg.Color"}, {"pkg", "pkg"}, {"pkg/Nope", "pkg.Nope"}, {"Path", "Path"}};
  for (const Case& c : cases) {
    auto r = ProtobufCodec::make(as_bytes(set), c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
    // The list holds message types only, nested ones included. The enum Color never appears.
    EXPECT_EQ(r.error().text(), "Message type '" + c.name + "' (normalised: '" + c.normalized +
                                    "') not found in FileDescriptorSet. Available: [\"pkg.Path\", \"pkg.Point\", "
                                    "\"pkg.Point.Tag\"]");
  }
  // Empty bytes parse as an empty set, so the failure is a not-found error with an empty list
  // rather than a pool error.
  auto empty = ProtobufCodec::make(Bytes(), "Foo");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(),
            "Decode error: Message type 'Foo' (normalised: 'Foo') not found in FileDescriptorSet. Available: []");
}

TEST(ProtobufCodec, BrokenSetsAreRefused) {
  auto a = file("a.proto", "p");
  message(a, "A");
  auto a2 = file("a.proto", "p");
  message(a2, "Other");
  auto importer = file("c.proto", "p", {"missing.proto"});
  message(importer, "C");
  auto bad_type = file("d.proto", "p");
  field(message(bad_type, "D"), "x", 1, pb::FieldDescriptorProto::TYPE_MESSAGE, ".p.Nowhere");
  auto loop1 = file("l1.proto", "p", {"l2.proto"});
  auto loop2 = file("l2.proto", "p", {"l1.proto"});
  auto clash = file("e.proto", "p");
  message(clash, "A");
  // These two files share a name that is not valid UTF-8 but have different packages. The expected
  // text shows the name as the error renders it, not as the raw byte.
  auto odd1 = file("\xff.proto", "p");
  auto odd2 = file("\xff.proto", "q");
  auto bad_name = file("f.proto", "p");
  message(bad_name, "not a name");

  struct Case {
    const char* what;
    std::string bytes;
    const char* expected_part;
  };
  const Case cases[] = {
      {"garbage", std::string("\x0a\xff\xff\xff\xff\x0f", 6), "Failed to build descriptor pool: "},
      {"repeated file name", set_of({a, a2}), "Failed to build descriptor pool: file \"a.proto\" is defined twice"},
      {"missing import", set_of({importer}), "Failed to build descriptor pool: c.proto"},
      {"unknown field type", set_of({bad_type}), "Failed to build descriptor pool: d.proto"},
      {"import loop", set_of({loop1, loop2}), "Failed to build descriptor pool: "},
      {"symbol defined twice", set_of({a, clash}), "Failed to build descriptor pool: "},
      {"invalid name", set_of({bad_name}), "Failed to build descriptor pool: "},
      {"name not UTF-8", set_of({odd1, odd2}),
       "Failed to build descriptor pool: file \"\xef\xbf\xbd.proto\" is defined twice"},
  };
  for (const Case& c : cases) {
    // a.proto does define p.A, so each refusal must come from building the pool, before any
    // lookup.
    auto r = ProtobufCodec::make(as_bytes(c.bytes), "p.A");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), DecodeError::Kind::Decode);
    // rfind with position 0 is a starts-with test, so cases that list only the common prefix
    // accept any detail after it.
    EXPECT_EQ(r.error().text().rfind(c.expected_part, 0), 0u) << c.what << ": " << r.error().text();
  }
  // A byte-identical repeat is the same file.
  EXPECT_TRUE(ProtobufCodec::make(as_bytes(set_of({a, a})), "p.A").ok());
}

// A codec that resolved correctly still refuses every payload, for both an empty payload and a
// two-byte one.
TEST(ProtobufCodec, EveryDecodeIsRefusedWithoutEvents) {
  auto r = ProtobufCodec::make(as_bytes(two_file_set()), "pkg.Path");
  ASSERT_TRUE(r.ok());
  for (std::string payload : {std::string(), std::string("\x08\x01", 2)}) {
    wire_test::RecordingSink sink;
    auto d = (*r)->decode_to_sink(as_bytes(payload), sink);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), DecodeError::Kind::UnsupportedSchemaEncoding);
    EXPECT_EQ(d.error().to_string(),
              "Unsupported schema encoding: this decoder computes only numeric statistics; it does not decode "
              "messages into values");
    // The refusal happens before anything reaches the sink.
    EXPECT_TRUE(sink.log.empty());
  }
}

TEST(ProtobufCodec, MutatedSetsNeverAbort) {
  std::string base = two_file_set();
  // The fixed seed makes all 3000 rounds reproducible. The result of make is discarded, so a round
  // passes whenever make returns.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s = base;
    // rng() % 4 gives 0..3, so each round makes 1 to 4 edits.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // s is never empty here because of the reset below, so the modulo never divides by zero.
      std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng()); break;
        // Truncating at position 0 empties the string, which the reset after the switch repairs.
        case 1: s.resize(at); break;
        default: s.insert(at, 1, static_cast<char>(rng())); break;
      }
      if (s.empty()) s = base;
    }
    auto r = ProtobufCodec::make(as_bytes(s), "pkg.Path");
    (void)r;
  }
}
