/*
 * Decodes the records found inside a decompressed chunk and checks them against the summary.
 * parse_chunk_record admits only Message, Schema and Channel records, and requires their payloads
 * to be views into the given body. check_chunk_record builds on it: it counts each message against
 * a per-channel allowance, and compares the selected channel's Schema and Channel records through
 * check_chunk_schema and check_chunk_channel. Those two comparisons make errors without a chunk
 * ordinal, so check_chunk_record attaches one.
 */
#include "dravon/batch/chunk_records.hpp"

#include <algorithm>

#include "dravon/batch/failures.hpp"
#include "dravon/text.hpp"
#include "mcap/read.hpp"

namespace dravon::batch {

namespace {

// An empty view counts as inside any body, whatever its data pointer. Otherwise the whole range
// from data to data + size must fall within the body.
bool lies_within(mcap::ByteView part, mcap::ByteView whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool same_bytes(mcap::ByteView a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

CodecResult<ChunkRecord> parse_chunk_record(std::uint8_t opcode, mcap::ByteView body, std::uint64_t chunk_ordinal) {
  auto parse_failure = [&](const mcap::ContainerError& e) {
    return fail_with(in_chunk(ErrorCode::corrupt_input,
                              text::cat("inner record with opcode ", text::hex_prefixed(opcode, 4),
                                        " failed to parse: ", e.text()),
                              chunk_ordinal));
  };
  // ChunkRecord keeps payloads as views into body, so a payload stored anywhere else is refused as
  // a state error rather than as corrupt input.
  auto owned_payload = [&] {
    return fail_with(in_chunk(ErrorCode::invalid_state, "the record parser returned an owned payload", chunk_ordinal));
  };
  // Messages are by far the most frequent record: decoded without the
  // general record switch.
  if (opcode == mcap::opcode::Message) {
    auto message = mcap::decode_message(body);
    if (!message.ok()) return parse_failure(message.error());
    if (!lies_within(message->data, body)) return owned_payload();
    return ChunkRecord(std::move(message).value());
  }
  auto parsed = mcap::decode_record(opcode, body);
  if (!parsed.ok()) return parse_failure(parsed.error());
  // Only Schema carries a payload to check here. Channel records are taken as decoded, and every
  // other record type is refused below as not belonging in a chunk.
  if (auto* schema = std::get_if<mcap::Schema>(&*parsed)) {
    if (!lies_within(schema->data, body)) return owned_payload();
    return ChunkRecord(std::move(*schema));
  }
  if (auto* channel = std::get_if<mcap::Channel>(&*parsed)) return ChunkRecord(std::move(*channel));
  return fail_with(in_chunk(ErrorCode::corrupt_input,
                            text::cat("a record with opcode ", text::hex_prefixed(opcode, 4),
                                      " is not valid inside a chunk"),
                            chunk_ordinal));
}

CodecResult<void> check_chunk_schema(const mcap::Schema& record, const ChannelInfo& channel,
                                     const SchemaInfo& schema) {
  // Schemas other than the selected channel's pass unchecked. A matching one must equal the
  // summary's encoding, name and bytes exactly.
  if (record.id != channel.schema_id) return {};
  if (record.encoding == schema.encoding && record.name == schema.name && same_bytes(record.data, schema.data)) {
    return {};
  }
  CodecErrorPtr e = CodecError::make(
      ErrorCode::corrupt_input,
      text::cat("a chunk declares schema ", text::quote_debug(record.name), " with encoding ",
                text::quote_debug(record.encoding),
                ", which differs from the schema the summary declares for the selected channel"));
  e->schema_id = record.id;
  return fail_with(std::move(e));
}

CodecResult<void> check_chunk_channel(const mcap::Channel& record, const ChannelInfo& channel) {
  if (record.id != channel.channel_id) return {};
  CodecErrorPtr e;
  // A different schema or topic is reported as corrupt input before the encoding is looked at.
  // Only an encoding difference on its own is reported as unsupported.
  if (record.schema_id != channel.schema_id || record.topic != channel.topic) {
    e = CodecError::make(ErrorCode::corrupt_input,
                         text::cat("a chunk declares the channel on schema ", record.schema_id, " with topic ",
                                   text::quote_debug(record.topic), ", which differs from the summary's schema ",
                                   channel.schema_id, " and topic ", text::quote_debug(channel.topic)));
  } else if (record.message_encoding != channel.message_encoding) {
    e = CodecError::make(ErrorCode::unsupported_encoding,
                         text::cat("a chunk declares the channel's message encoding ",
                                   text::quote_debug(record.message_encoding), ", which differs from the summary's ",
                                   text::quote_debug(channel.message_encoding)));
  } else {
    return {};
  }
  e->channel_id = record.id;
  return fail_with(std::move(e));
}

CodecResult<void> check_chunk_record(mcap::U16U64Map& remaining, const ChannelInfo& channel,
                                     const SchemaInfo& schema, std::uint64_t chunk_ordinal, std::uint8_t opcode,
                                     mcap::ByteView body) {
  DRAVON_TRY_ASSIGN(ChunkRecord record, parse_chunk_record(opcode, body, chunk_ordinal));
  // Successes pass through unchanged; failures get this chunk's ordinal.
  auto in_this_chunk = [&](CodecResult<void> r) -> CodecResult<void> {
    if (r.ok()) return r;
    return fail_with(with_ordinal(r.take_error(), chunk_ordinal));
  };
  if (const auto* message = std::get_if<mcap::Message>(&record)) {
    // remaining must be sorted by ascending channel id for this binary search. For example, with
    // {(1,2),(4,0)}, a message on channel 3 lands on (4,0) with the wrong id, and a message on
    // channel 4 finds a count of 0. Both fail as surplus messages.
    auto it = std::lower_bound(remaining.begin(), remaining.end(), message->channel_id,
                               [](const auto& entry, std::uint16_t id) { return entry.first < id; });
    if (it == remaining.end() || it->first != message->channel_id || it->second == 0) {
      CodecErrorPtr e = in_chunk(ErrorCode::corrupt_input,
                                 text::cat("chunk carries more messages on channel ", message->channel_id,
                                           " than its message index accounts for"),
                                 chunk_ordinal);
      e->channel_id = message->channel_id;
      return fail_with(std::move(e));
    }
    // Each accepted message uses up one of its channel's counts in the caller's map.
    --it->second;
    return {};
  }
  if (const auto* s = std::get_if<mcap::Schema>(&record)) return in_this_chunk(check_chunk_schema(*s, channel, schema));
  // With Message and Schema handled, the variant can only hold a Channel here.
  return in_this_chunk(check_chunk_channel(std::get<mcap::Channel>(record), channel));
}

CodecErrorPtr trailing_record_error(std::uint64_t chunk_ordinal, std::uint8_t opcode) {
  // A second Chunk record gets its own message; any other opcode is named in hex.
  if (opcode == mcap::opcode::Chunk) {
    return in_chunk(ErrorCode::corrupt_input, "the supplied bytes carry more than one chunk record", chunk_ordinal);
  }
  return in_chunk(ErrorCode::corrupt_input,
                  text::cat("expected one chunk record, found opcode ", text::hex_prefixed(opcode, 4)),
                  chunk_ordinal);
}

}  // namespace dravon::batch
