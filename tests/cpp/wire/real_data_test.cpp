// Payloads written by an independent serializer (see make_fixtures.py),
// decoded with the definitions an MCAP channel would carry, compared value by
// value with the message they were made from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dravon/decode/schema/ros_msg.hpp"
#include "dravon/decode/wire/cdr.hpp"
#include "dravon/decode/wire/ros1.hpp"
#include "recording_sink.hpp"

namespace {

namespace fs = std::filesystem;
using dravon::decode::schema::ros_msg::RosDialect;
using dravon::decode::schema::ros_msg::parse_ros_definition;
using wire_test::RecordingSink;

struct Fixture {
  std::string file;
  nlohmann::json doc;
  std::vector<std::uint8_t> payload;
};

std::vector<Fixture> load_fixtures() {
  std::vector<Fixture> out;
  const fs::path dir = fs::path(__FILE__).parent_path() / "fixtures";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    Fixture f{entry.path().filename().string(), nlohmann::json::parse(text.str()), {}};
    const std::string hex = f.doc["payload"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      f.payload.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) { return a.file < b.file; });
  return out;
}

dravon::DecodeResult<void> decode(const Fixture& f, const dravon::decode::schema::MessageSchema& s,
                                  RecordingSink& sink) {
  const dravon::decode::Bytes payload(f.payload);
  if (f.doc["encoding"] == "ros1") return dravon::decode::wire::ros1::Ros1Wire{}.decode_to_sink(s, payload, sink);
  return dravon::decode::wire::cdr::CdrWire{}.decode_to_sink(s, payload, sink);
}

TEST(RealData, EveryValueMatchesTheSerializersMessage) {
  const auto fixtures = load_fixtures();
  ASSERT_EQ(fixtures.size(), 21u);
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.file);
    const bool ros1 = f.doc["encoding"] == "ros1";
    auto schema = parse_ros_definition(ros1 ? RosDialect::Ros1 : RosDialect::Ros2,
                                       f.doc["msgdef"].get<std::string>());
    ASSERT_TRUE(schema.ok()) << schema.error().to_string();
    const nlohmann::json& want = f.doc["expected"];

    for (bool strict : {true, false}) {
      RecordingSink sink;
      sink.strict = strict;
      sink.log_charges = false;
      auto r = decode(f, *schema, sink);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(sink.root, want) << "got " << sink.root.dump() << "\nwant " << want.dump();
      EXPECT_EQ(sink.open_brackets(), 0);
    }

    // Selecting only the last field makes every other one pass through the
    // skipping paths, which must leave the last one in place.
    const auto& fields = schema->root().fields;
    const std::string last = fields.back().name;
    RecordingSink selected;
    selected.selection = std::set<std::string>{last};
    selected.log_charges = false;
    ASSERT_TRUE(decode(f, *schema, selected).ok());
    EXPECT_EQ(selected.root, (nlohmann::json{{last, want[last]}}));

    // A sink that builds no tree reads the whole payload without failing.
    RecordingSink discarding;
    discarding.tree = false;
    discarding.values = false;
    discarding.log_charges = false;
    ASSERT_TRUE(decode(f, *schema, discarding).ok());
    EXPECT_FALSE(discarding.has_values());
  }
}

}  // namespace
