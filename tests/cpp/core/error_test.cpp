/*
 * Checks the text forms of CodecError, DecodeAbort and DecodeError. Context items follow the error
 * code in a fixed order whatever order they were assigned. Zero ids and empty paths are still
 * printed, and a second field path replaces the first. Abort text differs depending on whether a
 * required total is known, and each DecodeError kind has its own prefix.
 */
#include <gtest/gtest.h>

#include "dravon/error/codec_error.hpp"
#include "dravon/error/decode_error.hpp"

using namespace dravon;
using dravon::error::AbortResource;

TEST(CodecErrorText, EveryContextItemInFixedOrder) {
  auto e = CodecError::make(ErrorCode::corrupt_input, "bad bytes");
  // Assigned out of order on purpose: the text form fixes the order.
  e->field_path = std::vector<std::string>{"pose", "x"};
  e->schema_id = 7;
  e->channel_id = 3;
  e->file_offset = 1234;
  e->chunk_ordinal = 2;
  e->row_number = 99;
  // The order is row number, chunk, offset, channel, schema and field. Path components are joined
  // with '.', and the message follows ": ".
  EXPECT_EQ(e->to_string(),
            "corrupt_input row number 99 chunk 2 offset 1234 channel 3 schema 7 field pose.x: bad bytes");
}

TEST(CodecErrorText, Cases) {
  struct Case {
    const char* name;
    CodecErrorPtr err;
    const char* expected;
  };
  std::vector<Case> cases;
  // With no context the code is followed directly by ": ".
  cases.push_back({"no context", CodecError::make(ErrorCode::cancelled, "m"), "cancelled: m"});
  {
    auto e = CodecError::make(ErrorCode::unknown_channel, "x");
    // Presence decides whether an item is printed, so ids of 0 still appear.
    e->channel_id = 0;
    e->schema_id = 0;
    cases.push_back({"zero ids printed", std::move(e), "unknown_channel channel 0 schema 0: x"});
  }
  {
    auto e = CodecError::make(ErrorCode::invalid_projection, "p");
    // An empty path is still printed, as "field " with nothing after it.
    e->field_path = std::vector<std::string>{};
    cases.push_back({"empty path", std::move(e), "invalid_projection field : p"});
  }
  {
    // with_field_path takes a single component or a vector, and a later call replaces the earlier
    // path rather than extending it.
    auto e = CodecError::with_field_path(CodecError::make(ErrorCode::invalid_state, "s"), "first");
    e = CodecError::with_field_path(std::move(e), std::vector<std::string>{"a", "b"});
    cases.push_back({"second path replaces first", std::move(e), "invalid_state field a.b: s"});
  }
  for (auto& c : cases) EXPECT_EQ(c.err->to_string(), c.expected) << c.name;
}

TEST(DecodeAbortText, WithAndWithoutRequired) {
  // The fields are resource, limit and the required amount.
  DecodeAbort a{AbortResource::message_value_visits, 1000, 1001};
  EXPECT_EQ(a.to_string(), "message_value_visits limit 1000 exceeded: 1001 required");
  DecodeAbort b{AbortResource::materialized_row_bytes, 5, std::nullopt};
  // from_abort maps to resource_limit and keeps the abort. A missing required amount prints as
  // "required total is not representable".
  auto e = CodecError::from_abort(b);
  EXPECT_EQ(e->code, ErrorCode::resource_limit);
  EXPECT_EQ(e->message, "materialized_row_bytes limit 5 exceeded: required total is not representable");
  ASSERT_TRUE(e->decode_abort.has_value());
  EXPECT_FALSE(e->decode_abort->required.has_value());
  EXPECT_EQ(e->to_string(),
            "resource_limit: materialized_row_bytes limit 5 exceeded: required total is not representable");
}

TEST(DecodeErrorText, Prefixes) {
  DecodeAbort a{AbortResource::materialized_row_items, 10, 11};
  struct Case {
    DecodeError e;
    const char* expected;
  } cases[] = {
      {DecodeError::unsupported_schema_encoding("x"), "Unsupported schema encoding: x"},
      {DecodeError::decode("y"), "Decode error: y"},
      {DecodeError::aborted(a), "decode aborted: materialized_row_items limit 10 exceeded: 11 required"},
      {DecodeError::unsupported_field("wstring"), "unsupported field, message not decodable: wstring"},
      {DecodeError::json("parse error"), "JSON error: parse error"},
  };
  // The aborted kind uses a lowercase prefix followed by the DecodeAbort text. The other kinds
  // each prefix their own label.
  for (auto& c : cases) EXPECT_EQ(c.e.to_string(), c.expected);
}
