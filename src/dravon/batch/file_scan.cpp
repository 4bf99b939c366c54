/*
 * Reads just enough of an MCAP file to plan a read of one channel, working as a pull-driven state
 * machine. The caller asks next_request for a byte range, reads it and hands it to on_bytes,
 * moving the scan from the leading magic to the Footer, then through the summary section, then to
 * done. Summary records are pumped through a RecordSource into on_record, which decodes them,
 * keeps schemas, channels, chunk indexes and Statistics, and enforces the DecodeLimits as it goes.
 * The summary CRC is checked once every record has been taken. finish, called on an rvalue after
 * the scan is done, picks the channel, resolves its schema, builds an ordered chunk plan with
 * per-chunk row counts, and checks that plan against any Statistics record.
 */
#include "dravon/batch/file_scan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "dravon/text.hpp"
#include "mcap/read.hpp"

namespace dravon::batch {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Clamps at the maximum instead of wrapping: with a = max - 1 and b = 5, b exceeds max - a, so the
// result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The a != 0 test keeps max / a from dividing by zero, and zero times anything is zero anyway.
  // With a = 8, any b above max / 8 gives max.
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

// Context a failure carries; absent fields stay absent.
struct Where {
  std::optional<std::uint64_t> file_offset = std::nullopt;
  std::optional<std::uint64_t> chunk_ordinal = std::nullopt;
  std::optional<std::uint16_t> channel_id = std::nullopt;
  std::optional<std::uint16_t> schema_id = std::nullopt;
};

// Each optional is copied as it stands, so an absent field stays absent on the error record.
Failure<CodecErrorPtr> failure(ErrorCode code, std::string message, const Where& where = {}) {
  CodecErrorPtr e = CodecError::make(code, std::move(message));
  e->file_offset = where.file_offset;
  e->chunk_ordinal = where.chunk_ordinal;
  e->channel_id = where.channel_id;
  e->schema_id = where.schema_id;
  return Failure<CodecErrorPtr>{std::move(e)};
}

// A step of kind Error carries only the error; its offset and length are left at their defaults.
ScanStep scan_error(CodecErrorPtr e) {
  ScanStep s;
  s.kind = ScanStep::Kind::Error;
  s.error = std::move(e);
  return s;
}

// Yield and Done steps are built with offset 0 and length 0, since they ask for no bytes.
ScanStep scan_range(ScanStep::Kind kind, std::uint64_t offset, std::uint64_t length) {
  ScanStep s;
  s.kind = kind;
  s.offset = offset;
  s.length = length;
  return s;
}

// Uses memcpy so the eight bytes need not be aligned, and reads them in host byte order.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sizes are compared first, so std::equal never reads past the end of b.
bool equal_bytes(mcap::ByteView a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// outer_body is only passed on to the RecordSource built for the summary section in on_footer.
SummaryScan::SummaryScan(std::uint64_t file_size, const DecodeLimits& limits, std::uint64_t outer_body)
    : file_size_(file_size), limits_(limits), outer_body_(outer_body) {}

// ---------------------------------------------------------------------------
// Requests

ScanStep SummaryScan::next_request(StepBudget& budget) {
  switch (state_) {
    case State::ReadingMagic:
      // A file too small to hold both magics and a Footer fails before any byte is requested.
      if (file_size_ < kSmallestMcapFile) {
        return scan_error(CodecError::make(
            ErrorCode::corrupt_input, text::cat("a file of ", file_size_,
                                                " bytes cannot hold the MCAP magic at both ends and a Footer record")));
      }
      // The first request is exactly the leading magic at offset 0.
      return scan_range(ScanStep::Kind::Exact, 0, kMcapMagic.size());
    case State::ReadingFooter:
      // The Footer record and the trailing magic are asked for as one exact range ending at the
      // end of the file, so on_footer can check them together.
      return scan_range(ScanStep::Kind::Exact, file_size_ - kFooterAndMagicBytes, kFooterAndMagicBytes);
    case State::ReadingSummary: {
      Reading& r = *reading_;
      // The second argument tells the source whether more summary bytes remain to be supplied;
      // each whole record it frames is handed to on_record.
      auto pumped = r.source.pump(budget, r.next_offset < r.end,
                                  [this](std::uint8_t opcode, mcap::ByteView body) { return on_record(opcode, body); });
      if (!pumped.ok()) {
        CodecErrorPtr e = pumped.take_error();
        // An error that names no offset is tagged with record_offset_, the start of the record
        // being handled when it failed.
        if (!e->file_offset) e->file_offset = record_offset_;
        return scan_error(std::move(e));
      }
      switch (*pumped) {
        case PumpOutcome::NeedBytes:
          // Asks for the rest of the summary region from next_offset; on_bytes accepts whatever
          // length arrives there and advances next_offset by it.
          return scan_range(ScanStep::Kind::Upto, r.next_offset, r.end - r.next_offset);
        case PumpOutcome::BudgetSpent:
          // A spent budget yields with an empty range; the caller is expected to call next_request
          // again to resume the pump.
          return scan_range(ScanStep::Kind::Yield, 0, 0);
        case PumpOutcome::Finished:
        case PumpOutcome::Stopped:  // on_record never stops the scan
          break;
      }
      // The CRC covers every summary byte fed in on_bytes and then the Footer's first 25 bytes:
      // its opcode, its length and its two offsets, that is, everything before the stored CRC
      // field itself.
      const std::uint32_t computed =
          mcap::crc32_update(r.crc, mcap::ByteView(r.footer_prefix.data(), r.footer_prefix.size()));
      // A stored CRC of zero means none was written, so the check is skipped.
      if (r.summary_crc != 0 && r.summary_crc != computed) {
        return scan_error(failure(ErrorCode::corrupt_input,
                                  text::cat("the summary section CRC is ", text::hex_prefixed(r.summary_crc, 10),
                                            ", computed ", text::hex_prefixed(computed, 10)),
                                  {.file_offset = summary_start_})
                              .error);
      }
      // Dropping the reading state releases the source and its buffers; only the kept records
      // remain.
      reading_.reset();
      state_ = State::SummaryDone;
      return scan_range(ScanStep::Kind::Done, 0, 0);
    }
    case State::SummaryDone:
      break;
  }
  return scan_range(ScanStep::Kind::Done, 0, 0);
}

CodecResult<void> SummaryScan::on_bytes(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  switch (state_) {
    case State::ReadingMagic:
      // The bytes must be exactly the requested magic at offset 0; any other offset, size or
      // content is reported as a file without the magic.
      if (offset != 0 || bytes.size() != kMcapMagic.size() ||
          !std::equal(bytes.begin(), bytes.end(), kMcapMagic.begin())) {
        return failure(ErrorCode::corrupt_input, "the file does not begin with the MCAP magic", {.file_offset = 0});
      }
      state_ = State::ReadingFooter;
      return {};
    case State::ReadingFooter:
      // Only the exact range requested in ReadingFooter is accepted.
      if (offset != file_size_ - kFooterAndMagicBytes || bytes.size() != kFooterAndMagicBytes) {
        return failure(ErrorCode::invalid_state, "the summary scan was given bytes it did not request");
      }
      return on_footer(bytes);
    case State::ReadingSummary: {
      Reading& r = *reading_;
      // Summary bytes must arrive contiguously at next_offset; a gap or overlap would corrupt both
      // the CRC and the record framing.
      if (offset != r.next_offset) {
        return failure(ErrorCode::invalid_state, "the summary scan was given bytes it did not request");
      }
      // The CRC is updated with the raw bytes in file order before they are moved into the source.
      r.crc = mcap::crc32_update(r.crc, mcap::ByteView(bytes.data(), bytes.size()));
      r.next_offset = saturating_add(r.next_offset, bytes.size());
      r.source.supply(std::move(bytes));
      return {};
    }
    case State::SummaryDone:
      break;
  }
  // Reached in SummaryDone, when no request is outstanding.
  return failure(ErrorCode::invalid_state, "the summary scan requested no more bytes");
}

CodecResult<void> SummaryScan::on_footer(const std::vector<std::uint8_t>& bytes) {
  const std::uint64_t footer_at = file_size_ - kFooterAndMagicBytes;
  // The buffer is laid out as opcode at 0, length at 1 to 8, the 20-byte body at 9 to 28, and the
  // trailing magic from 29.
  if (!std::equal(kMcapMagic.begin(), kMcapMagic.end(), bytes.begin() + 29)) {
    return failure(ErrorCode::corrupt_input, "the file does not end with the MCAP magic",
                   {.file_offset = file_size_ - kMcapMagic.size()});
  }
  // The opcode and length are checked by hand first, so a wrong record there is reported as not
  // being a Footer rather than as a parse failure.
  if (bytes[0] != mcap::opcode::Footer || load_u64(bytes.data() + 1) != mcap::kFooterBodyBytes) {
    return failure(ErrorCode::corrupt_input, "the bytes before the trailing magic are not a Footer record",
                   {.file_offset = footer_at});
  }
  auto decoded = mcap::decode_record(mcap::opcode::Footer, mcap::ByteView(bytes.data() + 9, 20));
  if (!decoded.ok()) {
    return failure(ErrorCode::corrupt_input,
                   text::cat("record with opcode ", text::hex_prefixed(mcap::opcode::Footer, 4),
                             " failed to parse: ", decoded.error().text()),
                   {.file_offset = footer_at});
  }
  const mcap::Footer footer = std::get<mcap::Footer>(*decoded);
  // A zero summary_start means the file wrote no summary section.
  if (footer.summary_start == 0) {
    return failure(ErrorCode::unsupported_mcap_layout,
                   "the file has no summary section, so its chunks cannot be found without reading its whole "
                   "data section");
  }
  // The summary must start after the leading magic and no later than the Footer; a start equal to
  // footer_at gives an empty summary.
  if (footer.summary_start < kMcapMagic.size() || footer.summary_start > footer_at) {
    return failure(ErrorCode::corrupt_input,
                   text::cat("the Footer places the summary section at ", footer.summary_start,
                             ", outside the file's records"),
                   {.file_offset = footer_at});
  }
  // A zero summary_offset_start means there is no summary offset section; otherwise it must fall
  // inside the summary section.
  if (footer.summary_offset_start != 0 &&
      (footer.summary_offset_start < footer.summary_start || footer.summary_offset_start > footer_at)) {
    return failure(ErrorCode::corrupt_input,
                   text::cat("the Footer places the summary offset section at ", footer.summary_offset_start,
                             ", outside the summary section"),
                   {.file_offset = footer_at});
  }
  summary_start_ = footer.summary_start;
  record_offset_ = footer.summary_start;
  // The source is told the exact length of the summary region, from summary_start up to the
  // Footer.
  Reading r{RecordSource(outer_body_, footer_at - footer.summary_start, SourceContext::file)};
  // Keeps the 25 Footer bytes that the CRC covers after the summary, for the check in
  // next_request.
  std::copy(bytes.begin(), bytes.begin() + 25, r.footer_prefix.begin());
  r.next_offset = footer.summary_start;
  r.end = footer_at;
  r.summary_crc = footer.summary_crc;
  reading_.emplace(std::move(r));
  state_ = State::ReadingSummary;
  return {};
}

// ---------------------------------------------------------------------------
// Summary records

CodecResult<void> SummaryScan::count_record() {
  // Counts every summary record. It also checks retained_bytes_, which callers raise before
  // calling, so the byte limit is enforced here too.
  ++summary_records_;
  if (summary_records_ > limits_.max_metadata_records) {
    return failure(ErrorCode::resource_limit, text::cat("summary records exceed the limit max_metadata_records ",
                                                        limits_.max_metadata_records));
  }
  if (retained_bytes_ > limits_.max_metadata_bytes) {
    return failure(ErrorCode::resource_limit,
                   text::cat("retained metadata bytes exceed the limit max_metadata_bytes ", limits_.max_metadata_bytes));
  }
  return {};
}

CodecResult<void> SummaryScan::on_record(std::uint8_t opcode, mcap::ByteView body) {
  switch (opcode) {
    // Opcode 0 and the records that belong only to the data section, or to the file's ends, are
    // rejected outright.
    case 0x00:
      return failure(ErrorCode::corrupt_input, "record opcode 0 is reserved");
    case mcap::opcode::Header:
    case mcap::opcode::Footer:
    case mcap::opcode::Message:
    case mcap::opcode::Chunk:
    case mcap::opcode::MessageIndex:
    case mcap::opcode::Attachment:
    case mcap::opcode::Metadata:
    case mcap::opcode::DataEnd:
      return failure(ErrorCode::corrupt_input, text::cat("a record with opcode ", text::hex_prefixed(opcode, 4),
                                                         " is not valid in the summary section"));
    default:
      break;
  }
  // Opcodes of 0x10 and above are counted against the limits but never decoded.
  if (opcode >= 0x10) {
    DRAVON_TRY(count_record());
  } else {
    auto decoded = mcap::decode_record(opcode, body);
    if (!decoded.ok()) {
      return failure(ErrorCode::corrupt_input, text::cat("record with opcode ", text::hex_prefixed(opcode, 4),
                                                         " failed to parse: ", decoded.error().text()));
    }
    mcap::ParsedRecord& rec = *decoded;
    if (auto* s = std::get_if<mcap::Schema>(&rec)) {
      DRAVON_TRY(on_schema(*s));
    } else if (auto* c = std::get_if<mcap::Channel>(&rec)) {
      DRAVON_TRY(on_channel(*c));
    } else if (auto* ci = std::get_if<mcap::ChunkIndex>(&rec)) {
      DRAVON_TRY(on_chunk_index(std::move(*ci)));
    } else if (auto* st = std::get_if<mcap::Statistics>(&rec)) {
      DRAVON_TRY(on_statistics(std::move(*st)));
    } else {
      // Identical redefinitions of a schema or channel return before count_record, so they count
      // against neither limit.
      DRAVON_TRY(count_record());  // AttachmentIndex, MetadataIndex, SummaryOffset: checked, then dropped
    }
  }
  // Advances record_offset_ past this record, prefix and body, so that a later error points at the
  // record that follows.
  const std::uint64_t step = mcap::kRecordPrefixBytes + body.size();
  if (step > kU64Max - record_offset_) {
    return failure(ErrorCode::corrupt_input, "record offsets overflow the file");
  }
  record_offset_ += step;
  return {};
}

// Schemas and channels are each bounded by max_channels, then counted with
// the two texts (or text and data) they keep.
CodecResult<void> SummaryScan::admit_definition(std::size_t kept, std::string_view record_name,
                                                std::uint64_t retained_a, std::uint64_t retained_b) {
  // Counts are kept separately for schemas and channels: with max_channels at 4 and four already
  // kept, a fifth fails.
  if (kept + 1 > limits_.max_channels) {
    return failure(ErrorCode::resource_limit, text::cat("the file defines more than ", limits_.max_channels, " ",
                                                        record_name, " records, the limit max_channels"));
  }
  // The retained texts are added before count_record runs, so that call enforces
  // max_metadata_bytes on this definition too.
  retained_bytes_ = saturating_add(retained_bytes_, saturating_add(retained_a, retained_b));
  return count_record();
}

CodecResult<void> SummaryScan::on_schema(const mcap::Schema& s) {
  // Schema id 0 means no schema, so the record is counted but never kept.
  if (s.id == 0) return count_record();
  // The size limit applies before the duplicate check, so even an identical redefinition that is
  // too large fails.
  if (s.data.size() > limits_.max_schema_bytes) {
    return failure(ErrorCode::resource_limit,
                   text::cat("schema of ", s.data.size(), " bytes exceeds the limit ", limits_.max_schema_bytes),
                   {.schema_id = s.id});
  }
  if (auto it = schemas_.find(s.id); it != schemas_.end()) {
    const SchemaEntry& kept = it->second;
    // A repeat with identical name, encoding and data is accepted and left uncounted.
    if (kept.name == s.name && kept.encoding == s.encoding && equal_bytes(s.data, kept.data)) return {};
    return failure(ErrorCode::corrupt_input, text::cat("schema ", s.id, " is defined twice with different content"),
                   {.schema_id = s.id});
  }
  DRAVON_TRY(admit_definition(schemas_.size(), "Schema", s.name.size(), s.data.size()));
  schemas_.emplace(s.id, SchemaEntry{s.name, s.encoding, std::vector<std::uint8_t>(s.data.begin(), s.data.end())});
  return {};
}

CodecResult<void> SummaryScan::on_channel(const mcap::Channel& c) {
  // Channel id 0 is kept like any other. A repeat is compared on schema id, topic and message
  // encoding only.
  if (auto it = channels_.find(c.id); it != channels_.end()) {
    const ChannelEntry& kept = it->second;
    if (kept.schema_id == c.schema_id && kept.topic == c.topic && kept.message_encoding == c.message_encoding) {
      return {};
    }
    return failure(ErrorCode::corrupt_input, text::cat("channel ", c.id, " is defined twice with different content"),
                   {.channel_id = c.id});
  }
  DRAVON_TRY(admit_definition(channels_.size(), "Channel", c.topic.size(), c.message_encoding.size()));
  channels_.emplace(c.id, ChannelEntry{c.topic, c.message_encoding, c.schema_id});
  return {};
}

CodecResult<void> SummaryScan::on_chunk_index(mcap::ChunkIndex&& ci) {
  // The limit is checked before adding, so at most max_chunk_indexes records are ever kept.
  if (chunk_indexes_.size() >= limits_.max_chunk_indexes) {
    return failure(ErrorCode::resource_limit, text::cat("the summary has more ChunkIndex records than the limit "
                                                        "max_chunk_indexes ",
                                                        limits_.max_chunk_indexes));
  }
  const std::uint64_t entries = ci.message_index_offsets.size();
  // The entry total accumulates across every chunk index, saturating rather than wrapping.
  message_index_entries_ = saturating_add(message_index_entries_, entries);
  if (message_index_entries_ > limits_.max_message_index_entries) {
    return failure(ErrorCode::resource_limit,
                   text::cat("the chunk indexes name more per-channel message indexes than the limit ",
                             limits_.max_message_index_entries));
  }
  // Retained size is estimated as 8 bytes per message index offset plus the compression text.
  retained_bytes_ = saturating_add(retained_bytes_, saturating_add(saturating_mul(8, entries), ci.compression.size()));
  DRAVON_TRY(count_record());
  chunk_indexes_.push_back(std::move(ci));
  return {};
}

CodecResult<void> SummaryScan::on_statistics(mcap::Statistics&& st) {
  // A second Statistics record fails even if it matches the first.
  if (statistics_) return failure(ErrorCode::corrupt_input, "the summary carries a second Statistics record");
  // Retained size is estimated as 10 bytes per per-channel count: a 2-byte id and an 8-byte count.
  retained_bytes_ = saturating_add(retained_bytes_, saturating_mul(10, st.channel_message_counts.size()));
  DRAVON_TRY(count_record());
  statistics_ = StatisticsSummary{st.message_count, std::move(st.channel_message_counts)};
  return {};
}

// ---------------------------------------------------------------------------
// Channel selection and chunk plan

std::vector<std::uint16_t> select_channels_by_topic(const std::map<std::uint16_t, ChannelEntry>& channels,
                                                    const std::map<std::uint16_t, SchemaEntry>& schemas,
                                                    std::string_view topic,
                                                    const std::optional<std::string>& schema_name) {
  // Returns matching ids in ascending order, since the map is ordered by id.
  std::vector<std::uint16_t> out;
  for (const auto& [id, ch] : channels) {
    if (ch.topic != topic) continue;
    if (schema_name) {
      // With a schema name given, channels on schema 0 or on a schema the summary does not define
      // never match.
      auto s = ch.schema_id == 0 ? schemas.end() : schemas.find(ch.schema_id);
      if (s == schemas.end() || s->second.name != *schema_name) continue;
    }
    out.push_back(id);
  }
  return out;
}

CodecResult<void> check_statistics_counts(const std::optional<StatisticsSummary>& statistics,
                                          const std::map<std::uint16_t, std::uint64_t>& totals,
                                          const ChunkDescriptor* unindexed) {
  // sum totals messages across every channel, as the message indexes count them.
  std::uint64_t sum = 0;
  for (const auto& [id, n] : totals) sum = saturating_add(sum, n);
  // A chunk without message indexes is never taken for one without the
  // channel: its rows would vanish unnoticed and shift no row number. Only a
  // Statistics total equal to what the message indexes count shows that it
  // holds no message (a chunk of Schema and Channel records alone); a smaller
  // one contradicts the indexes, below.
  if (unindexed != nullptr && (!statistics || statistics->message_count > sum)) {
    if (totals.empty()) {
      return failure(ErrorCode::unsupported_mcap_layout,
                     "the file's chunk indexes name no message index, so the messages of each channel cannot be "
                     "counted");
    }
    return failure(ErrorCode::unsupported_mcap_layout,
                   "the chunk index names no message index for this chunk, although other chunks have them, so "
                   "the messages it holds of each channel cannot be counted",
                   {.file_offset = unindexed->chunk_start_offset, .chunk_ordinal = unindexed->ordinal});
  }
  if (!statistics) return {};
  // The overall count must equal the index total. With indexes counting 100, a Statistics count of
  // 90 passes the check above and fails here, and 120 fails above.
  if (sum != statistics->message_count) {
    return failure(ErrorCode::corrupt_input,
                   text::cat("the summary's Statistics record counts ", statistics->message_count,
                             " messages, but the chunk indexes' message indexes account for ", sum));
  }
  const mcap::U16U64Map& stated = statistics->channel_message_counts;
  // An empty per-channel map states no per-channel counts, so only the overall total is checked.
  if (stated.empty()) return {};
  // Binary search assumes stated is sorted by channel id; a channel it does not list counts as 0.
  auto stated_count = [&](std::uint16_t id) -> std::uint64_t {
    auto it = std::lower_bound(stated.begin(), stated.end(), id,
                               [](const auto& e, std::uint16_t key) { return e.first < key; });
    return it != stated.end() && it->first == id ? it->second : 0;
  };
  auto mismatch = [](std::uint64_t stated_n, std::uint16_t id, std::uint64_t total) {
    return failure(ErrorCode::corrupt_input,
                   text::cat("the summary's Statistics record counts ", stated_n, " messages on channel ", id,
                             ", but the chunk indexes' message indexes account for ", total),
                   {.channel_id = id});
  };
  // Checks both ways: each counted channel against its stated count, then, in the next loop, each
  // stated channel against its counted total, which is 0 when no index counts it.
  for (const auto& [id, total] : totals) {
    if (stated_count(id) != total) return mismatch(stated_count(id), id, total);
  }
  for (const auto& [id, n] : stated) {
    auto it = totals.find(id);
    const std::uint64_t total = it == totals.end() ? 0 : it->second;
    if (n != total) return mismatch(n, id, total);
  }
  return {};
}

namespace {

std::string describe_topic_request(std::string_view topic, const std::optional<std::string>& schema_name) {
  // Builds text such as topic "x" on schema "y", for use in failure messages.
  std::string out = text::cat("topic ", text::quote_debug(topic));
  if (schema_name) text::append(out, " on schema ", text::quote_debug(*schema_name));
  return out;
}

Failure<CodecErrorPtr> schema_not_defined(std::uint16_t channel_id, std::uint16_t schema_id) {
  return failure(ErrorCode::unsupported_mcap_layout,
                 text::cat("channel ", channel_id, " references schema ", schema_id,
                           ", which the summary does not define"),
                 {.channel_id = channel_id, .schema_id = schema_id});
}

}  // namespace

CodecResult<FileSummary> SummaryScan::finish(const ChannelSelector& selector) && {
  // 1. The channel.
  std::uint16_t channel_id = 0;
  // Channels are taken from the summary section only: a file may define
  // channels in its data section without repeating them there, and saying
  // that the file defines no channel would then be false, whatever the
  // selector.
  if (channels_.empty()) {
    // When the selector names an id, that id is attached even though the summary has no channels.
    Where where;
    if (const auto* by_id = std::get_if<channel_selector::ChannelId>(&selector)) where.channel_id = by_id->channel_id;
    return failure(ErrorCode::unknown_channel, "the summary section lists no channel", where);
  }
  // Only succeeds only when the summary defines exactly one channel.
  if (std::holds_alternative<channel_selector::Only>(selector)) {
    if (channels_.size() > 1) {
      return failure(ErrorCode::ambiguous_channel, text::cat("the file defines ", channels_.size(),
                                                             " channels, so the request must select one"));
    }
    channel_id = channels_.begin()->first;
  } else if (const auto* by_id = std::get_if<channel_selector::ChannelId>(&selector)) {
    if (!channels_.contains(by_id->channel_id)) {
      return failure(ErrorCode::unknown_channel, text::cat("the file defines no channel ", by_id->channel_id),
                     {.channel_id = by_id->channel_id});
    }
    channel_id = by_id->channel_id;
  } else {
    // Any selector other than Only and ChannelId is taken to be a TopicName.
    const auto& by_topic = std::get<channel_selector::TopicName>(selector);
    const std::vector<std::uint16_t> ids =
        select_channels_by_topic(channels_, schemas_, by_topic.topic_name, by_topic.schema_name);
    const std::string request = describe_topic_request(by_topic.topic_name, by_topic.schema_name);
    if (ids.empty()) {
      // A channel on the topic whose schema the summary leaves out may well
      // be on the schema asked for: say what the summary lacks, as when no
      // schema name is given, rather than that no such channel exists.
      if (by_topic.schema_name) {
        // Finds a channel on the requested topic whose nonzero schema is missing, and reports the
        // missing schema instead.
        for (const auto& [id, ch] : channels_) {
          if (ch.topic == by_topic.topic_name && ch.schema_id != 0 && !schemas_.contains(ch.schema_id)) {
            return schema_not_defined(id, ch.schema_id);
          }
        }
      }
      return failure(ErrorCode::unknown_channel, text::cat("no channel of the file has ", request));
    }
    if (ids.size() > 1) {
      std::string list;
      // Lists the ids comma-separated in ascending order, for example 3, 7.
      for (std::size_t i = 0; i < ids.size(); ++i) text::append(list, i == 0 ? "" : ", ", ids[i]);
      return failure(ErrorCode::ambiguous_channel, text::cat("channels ", list, " of the file all have ", request));
    }
    channel_id = ids.front();
  }
  // A reference into channels_, so its strings can be moved into the result at the end.
  ChannelEntry& channel = channels_.at(channel_id);

  // 2.-5. Its schema, its encoding, and chunks to read.
  if (channel.schema_id == 0) {
    return failure(ErrorCode::unsupported_mcap_layout,
                   text::cat("channel ", channel_id,
                             " names schema 0, which means no schema, so its message bytes have no declared type"),
                   {.channel_id = channel_id});
  }
  auto schema = schemas_.find(channel.schema_id);
  if (schema == schemas_.end()) return schema_not_defined(channel_id, channel.schema_id);
  if (channel.message_encoding.empty()) {
    return failure(ErrorCode::unsupported_encoding, "the channel declares no message encoding",
                   {.channel_id = channel_id});
  }
  // Without chunk indexes the plan would be empty, so this case fails.
  if (chunk_indexes_.empty()) {
    return failure(ErrorCode::unsupported_mcap_layout,
                   "the summary has no ChunkIndex records, so the file's chunks cannot be found");
  }

  // 6.-7. The chunk plan.
  std::stable_sort(chunk_indexes_.begin(), chunk_indexes_.end(),
                   [](const mcap::ChunkIndex& a, const mcap::ChunkIndex& b) {
                     return a.chunk_start_offset < b.chunk_start_offset;
                   });
  FileSummary out;
  out.chunks.reserve(chunk_indexes_.size());
  std::map<std::uint16_t, std::uint64_t> totals;
  // Starting previous_end after the leading magic makes the first chunk fail if it starts inside
  // the magic.
  std::uint64_t previous_end = kMcapMagic.size();
  std::uint64_t running = 0;
  std::vector<std::pair<std::uint64_t, std::uint16_t>> entries;
  std::optional<std::size_t> first_unindexed;
  for (std::size_t ordinal = 0; ordinal < chunk_indexes_.size(); ++ordinal) {
    mcap::ChunkIndex& ci = chunk_indexes_[ordinal];
    const Where at{.file_offset = ci.chunk_start_offset, .chunk_ordinal = ordinal};
    auto at_channel = [&](std::uint16_t id) {
      Where w = at;
      w.channel_id = id;
      return w;
    };
    // Both range ends are checked for overflow before being computed.
    if (ci.chunk_length > kU64Max - ci.chunk_start_offset) {
      return failure(ErrorCode::corrupt_input, "a chunk index's chunk range end overflows", at);
    }
    const std::uint64_t chunk_end = ci.chunk_start_offset + ci.chunk_length;
    if (ci.message_index_length > kU64Max - chunk_end) {
      return failure(ErrorCode::corrupt_input, "a chunk index's message index range end overflows", at);
    }
    const std::uint64_t index_end = chunk_end + ci.message_index_length;
    // Each chunk must start at or after the end of the previous chunk's message indexes.
    if (ci.chunk_start_offset < previous_end) {
      return failure(ErrorCode::corrupt_input, "chunk index ranges overlap, or one starts inside the leading magic",
                     at);
    }
    // A chunk's message indexes must end by the start of the summary section.
    if (index_end > summary_start_) {
      return failure(ErrorCode::corrupt_input,
                     text::cat("a chunk and its message indexes end at ", index_end,
                               ", past the start of the summary section at ", summary_start_),
                     at);
    }
    // Remembers the first chunk that names no message index, for check_statistics_counts.
    if (ci.message_index_offsets.empty() && !first_unindexed) first_unindexed = ordinal;
    entries.clear();
    // Pairs are sorted by offset, so each message index runs up to the next one's offset, and the
    // last runs to index_end.
    for (const auto& [id, offset] : ci.message_index_offsets) entries.emplace_back(offset, id);
    std::sort(entries.begin(), entries.end());
    ChunkDescriptor d;
    d.message_counts.reserve(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const auto [offset, id] = entries[k];
      const std::uint64_t next = k + 1 < entries.size() ? entries[k + 1].first : index_end;
      if (offset < chunk_end || offset >= index_end) {
        return failure(ErrorCode::corrupt_input,
                       text::cat("the message index of channel ", id, " is at ", offset,
                                 ", outside the message index region ", chunk_end, "..", index_end),
                       at_channel(id));
      }
      if (next == offset) {
        return failure(ErrorCode::corrupt_input,
                       text::cat("two message indexes of one chunk share the offset ", offset), at_channel(id));
      }
      // A MessageIndex record is 15 bytes of opcode, length, channel id and array length, plus 16
      // bytes per entry. A span of 47 gives (47 - 15) / 16 = 2 messages; a span of 40 fails.
      const std::uint64_t span = next - offset;
      if (span < 15 || (span - 15) % 16 != 0) {
        return failure(ErrorCode::corrupt_input,
                       text::cat("the message index of channel ", id, " spans ", span, " bytes, which is not ", 15,
                                 " bytes plus whole ", 16,
                                 "-byte entries, so the message indexes after this chunk are not contiguous"),
                       at_channel(id));
      }
      d.message_counts.emplace_back(id, (span - 15) / 16);
    }
    // Sorted by channel id, so the descriptor lists counts in id order.
    std::sort(d.message_counts.begin(), d.message_counts.end());
    for (const auto& [id, n] : d.message_counts) {
      // Every channel a chunk indexes must be defined in the summary.
      if (!channels_.contains(id)) {
        return failure(ErrorCode::corrupt_input,
                       text::cat("a chunk index names channel ", id, ", which the summary does not define"),
                       at_channel(id));
      }
    }
    // row_count is set only when the chunk has a message index for the selected channel.
    for (const auto& [id, n] : d.message_counts) {
      std::uint64_t& t = totals[id];
      t = saturating_add(t, n);
      if (id == channel_id) d.row_count = n;
    }
    // first_row counts the selected channel's rows in earlier chunks: chunks of 5, 0 and 3 rows
    // get first_row 0, 5 and 5.
    d.first_row = running;
    if (d.row_count > kU64Max - running) {
      return failure(ErrorCode::corrupt_input, "the channel's message count overflows", at);
    }
    running += d.row_count;
    // The compression text is moved out of the chunk index, which is not used again.
    d.compression = std::move(ci.compression);
    d.ordinal = ordinal;
    d.chunk_start_offset = ci.chunk_start_offset;
    d.chunk_length = ci.chunk_length;
    d.compressed_size = ci.compressed_size;
    d.uncompressed_size = ci.uncompressed_size;
    d.message_start_time = ci.message_start_time;
    d.message_end_time = ci.message_end_time;
    out.chunks.push_back(std::move(d));
    previous_end = index_end;
  }

  // 8.-9.
  DRAVON_TRY(check_statistics_counts(statistics_, totals, first_unindexed ? &out.chunks[*first_unindexed] : nullptr));
  out.channel_id = channel_id;
  // Strings are moved out of the scan's own members, so the scan is spent once finish returns.
  out.topic = std::move(channel.topic);
  out.message_encoding = std::move(channel.message_encoding);
  out.schema_id = channel.schema_id;
  out.schema_name = std::move(schema->second.name);
  out.schema_encoding = std::move(schema->second.encoding);
  out.schema_data = std::move(schema->second.data);
  // message_count is the selected channel's total across all chunks, not the file's.
  out.message_count = running;
  return out;
}

}  // namespace dravon::batch
