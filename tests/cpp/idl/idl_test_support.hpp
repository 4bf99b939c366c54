// Helpers shared by the IDL reader tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dravon/decode/schema/idl/idl_schema.hpp"
#include "dravon/log/log.hpp"

namespace idl_test {

using namespace dravon::decode::schema;

// The fixtures folder next to this header.
inline const std::filesystem::path kFixtures =
    std::filesystem::path(__FILE__).parent_path() / "fixtures";

// An unreadable file fails the test without stopping it and gives an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// On failure the test is marked failed with the error text, and an empty MessageSchema comes back
// so the caller can go on.
inline MessageSchema read_ok(std::string_view text, std::string_view name) {
  auto r = idl::parse_idl_schema(text, name);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : MessageSchema{};
}

// Expects reading to fail with a Decode error and returns that error's text; if reading succeeds
// it returns an empty string.
inline std::string read_error(std::string_view text, std::string_view name) {
  auto r = idl::parse_idl_schema(text, name);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), dravon::DecodeError::Kind::Decode);
  return r.error().text();
}

// Null when `msg` is out of range or no field has that name; with duplicate names the first one is
// returned.
inline const FieldDef* field(const MessageSchema& s, std::size_t msg, std::string_view name) {
  if (msg >= s.messages.size()) return nullptr;
  for (const FieldDef& f : s.messages[msg].fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Names in declaration order.
inline std::vector<std::string> field_names(const MessageDef& m) {
  std::vector<std::string> out;
  for (const FieldDef& f : m.fields) out.push_back(f.name);
  return out;
}

// Keeps the records of the installed logging facade while alive.
class CapturedLog : public dravon::log::Sink {
 public:
  struct Record {
    dravon::log::Level level;
    std::string target, message;
  };
  // Keeps the current sink so the destructor can put it back, and installs this one at Trace so
  // records of every level reach write().
  CapturedLog() {
    previous_ = dravon::log::current_sink();
    dravon::log::replace_sink(this, dravon::log::Level::Trace);
  }
  // The previous sink comes back at level Off, not at whatever level it had before.
  ~CapturedLog() override { dravon::log::replace_sink(previous_, dravon::log::Level::Off); }
  bool enabled(dravon::log::Level, std::string_view) override { return true; }
  // The lock keeps writes from several threads from pushing into `records` at once.
  void write(dravon::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    records.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Record> records;

 private:
  std::mutex mu_;
  dravon::log::Sink* previous_ = nullptr;
};

// Reading `text` (root "S") is refused, without a warning, for `member` of
// `in`, whose `what` ("type", "array dimension", ...) is written `written`
// and gives nothing the decoder can use: `why`.
inline void expect_member_refused(std::string_view text, std::string_view member, std::string_view in,
                                  std::string_view what, std::string_view written, std::string_view why) {
  // Installed before reading, so any log record written while the text is read ends up in
  // `log.records`.
  CapturedLog log;
  EXPECT_EQ(read_error(text, "S"), "IDL: cannot read member '" + std::string(member) + "' in '" + std::string(in) +
                                       "': its " + std::string(what) + " '" + std::string(written) + "' " +
                                       std::string(why))
      << text;
  // Any record at all, of any level, counts as a warning here.
  EXPECT_TRUE(log.records.empty()) << text;
}

}  // namespace idl_test
