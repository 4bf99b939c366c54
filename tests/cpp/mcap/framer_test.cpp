/*
 * Tests RecordFramer, which turns bytes written into its input space into events: a count of
 * missing bytes, a record with its opcode and a body view, finished, or an error. Bytes reach the
 * framer as input_space followed by notify_read with the number written, and notify_read(0) marks
 * the end of input. The table cases feed fixtures and compare successive next_event answers,
 * turned into strings. The other tests check that bodies are views into the framer's window, when
 * frame_in_place answers straight from a caller's buffer, and how ByteWindow compacts and bounds
 * consume.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bytes.hpp"
#include "mcap/sans_io/linear_reader.hpp"

using namespace mcap;
using namespace mcap::sans_io;
using mcap_test::as_string;
using mcap_test::Bytes;
using mcap_test::record;

namespace {

// Reserves exactly b.size() bytes, copies into them and commits the same count; committing more
// than was reserved throws.
void write(RecordFramer& f, const Bytes& b) {
  auto room = f.input_space(b.size());
  std::copy(b.v.begin(), b.v.end(), room.begin());
  f.notify_read(b.size());
}

// Turns an event into one string so a whole run compares as a vector. The opcode and body length
// print in decimal, and "need N" gives the number of bytes still missing.
std::string event_name(const dravon::Result<FramerEvent, ContainerError>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (auto* n = std::get_if<NeedMore>(&*r)) return "need " + std::to_string(n->n);
  if (auto* rec = std::get_if<RecordEvent>(&*r))
    return "record " + std::to_string(rec->opcode) + " " + std::to_string(rec->body.size());
  return "finished";
}

// The fields take 20 bytes (8+8+4). Resizing pads with zeros or cuts the fields off, so 10 gives
// an unparsable footer and 24 a padded one.
Bytes footer_record(std::size_t body_size) {
  Bytes body;
  body.u64(1).u64(2).u32(3);
  body.v.resize(body_size, 0);
  return mcap_test::record(opcode::Footer, body);
}

}  // namespace

TEST(RecordFramer, Events) {
  struct Case {
    const char* name;
    // The largest body length the framer accepts; a length equal to it passes.
    std::uint64_t limit;
    std::vector<Bytes> writes;  // written one after another before the last event
    bool end_of_input;
    std::vector<std::string> events;  // successive next_event answers
  };
  Bytes body100;
  body100.v.assign(100, 'x');
  // A 9-byte prefix that announces 100 body bytes, plus the first 30 of them, so the framer asks
  // for the other 70.
  Bytes prefix_and_30 = record(opcode::Message, body100);
  prefix_and_30.v.resize(9 + 30);
  Bytes four;
  // Four of the nine prefix bytes, so the framer asks for 5 more.
  four.u8(5).u8(0).u8(0).u8(0);
  Bytes five;
  five.raw("12345");
  Bytes at_limit = record(0x05, Bytes().raw(std::string(64, 'm')));
  // Only the prefix is kept: a declared length of 65 against a limit of 64 is refused before any
  // body byte arrives.
  Bytes over_limit_prefix = record(0x05, Bytes().raw(std::string(65, 'm')));
  over_limit_prefix.v.resize(9);
  // A DataEnd with a 4-byte body parses; the empty-bodied one below does not.
  Bytes data_end = record(opcode::DataEnd, Bytes().u32(0));
  Bytes data_end_empty = record(opcode::DataEnd, Bytes());
  Bytes empty_body = record(0x33, Bytes());
  Bytes chunk = record(opcode::Chunk, Bytes().raw(std::string(40, 'c')));
  Bytes after;
  after.raw("garbage after the footer");

  // After each record the framer asks for 9 bytes, the next prefix. After a Footer it reports
  // finished even with trailing bytes, but bytes left over when the input ends read as a cut
  // record. Error text gives the opcode as two hex digits.
  const std::vector<Case> cases = {
      {"end before any byte", 64, {}, true, {"finished", "finished"}},
      {"five bytes then end", 64, {five}, true, {"error: MCAP file ended in the middle of a record"}},
      {"four prefix bytes", 1000, {four}, false, {"need 5"}},
      {"prefix and 30 of 100 body bytes", 1000, {prefix_and_30}, false, {"need 70"}},
      {"body exactly at the limit", 64, {at_limit}, false, {"record 5 64", "need 9"}},
      {"one over the limit fails at its prefix", 64, {over_limit_prefix}, false,
       {"error: record with opcode 05 length exceeds limit: `65`"}},
      {"empty body", 64, {empty_body}, false, {"record 51 0", "need 9"}},
      {"data end with empty body", 64, {data_end_empty}, false, {"error: Record parse failed"}},
      {"data end, framing goes on", 64, {data_end, empty_body}, false, {"record 15 4", "record 51 0", "need 9"}},
      {"chunk answered whole", 64, {chunk}, false, {"record 6 40", "need 9"}},
      {"footer ends the stream", 64, {footer_record(20), after}, false, {"record 2 20", "finished", "finished"}},
      {"bytes after footer then end", 64, {footer_record(20), after}, true,
       {"error: MCAP file ended in the middle of a record"}},
      {"footer of 10 bytes", 64, {footer_record(10)}, false, {"error: Record parse failed"}},
      {"footer of 24 bytes answered whole", 64, {footer_record(24)}, false, {"record 2 24", "finished"}},
      {"footer over the limit", 16, {footer_record(20)}, false,
       {"error: record with opcode 02 length exceeds limit: `20`"}},
  };
  for (const auto& c : cases) {
    // A new framer for each case, so no state carries over between cases.
    RecordFramer f(FramerOptions{c.limit});
    for (const auto& w : c.writes) write(f, w);
    // A zero-length commit marks the end of input.
    if (c.end_of_input) f.notify_read(0);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      auto e = f.next_event();
      got.push_back(event_name(e));
      // An error ends the expected list, so nothing is asked after it.
      if (!e.ok()) break;
    }
    EXPECT_EQ(got, c.events) << c.name;
  }
}

TEST(RecordFramer, FooterAnsweredThenEndWithoutBytesIsFinished) {
  RecordFramer f(FramerOptions{64});
  write(f, footer_record(20));
  // The footer is answered before the end is signalled; a bare end after it reads as finished, not
  // as a cut record.
  EXPECT_EQ(event_name(f.next_event()), "record 2 20");
  f.notify_read(0);
  EXPECT_EQ(event_name(f.next_event()), "finished");
}

TEST(RecordFramer, EndInsideFooterOrDataEndBodyIsACutRecord) {
  // The prefix alone is consumed on entering the body state; ending there
  // must still read as a cut record, not a clean end.
  for (std::uint8_t op : {opcode::Footer, opcode::DataEnd}) {
    RecordFramer f(FramerOptions{64});
    Bytes prefix;
    // The declared lengths, 20 for Footer and 4 for DataEnd, are ones the tests above accept, so
    // only the missing body can cause the error.
    prefix.u8(op).u64(op == opcode::Footer ? 20 : 4);
    write(f, prefix);
    EXPECT_EQ(event_name(f.next_event()), op == opcode::Footer ? "need 20" : "need 4");
    f.notify_read(0);
    EXPECT_EQ(event_name(f.next_event()), "error: MCAP file ended in the middle of a record");
  }
}

TEST(RecordFramer, BodyIsAViewIntoTheWindow) {
  RecordFramer f(FramerOptions{1000});
  Bytes stream = record(0x05, Bytes().raw("hello"));
  stream.raw(record(0x05, Bytes().raw("world!")));
  write(f, stream);
  auto a = f.next_event();
  ASSERT_TRUE(a.ok());
  auto& ra = std::get<RecordEvent>(*a);
  EXPECT_EQ(as_string(ra.body), "hello");
  // After answering "hello" the unread part of the window starts right past the body, so the body
  // ends 5 bytes before it.
  EXPECT_EQ(ra.body.data(), f.window().unread().data() - 5);
  auto b = f.next_event();
  EXPECT_EQ(as_string(std::get<RecordEvent>(*b).body), "world!");
}

TEST(RecordFramer, FramesInPlaceOnlyAtAnEmptyWindow) {
  RecordFramer f(FramerOptions{16});
  Bytes two = record(0x05, Bytes().raw("abc"));
  two.raw(record(0x05, Bytes().raw("de")));
  auto e = f.frame_in_place(two.view());
  ASSERT_TRUE(e.has_value());
  // The body points into the caller's buffer just past its 9-byte prefix; nothing is copied.
  EXPECT_EQ(e->body.data(), two.v.data() + 9);
  EXPECT_EQ(as_string(e->body), "abc");
  // Incomplete, over the limit, Footer and DataEnd: not in place.
  EXPECT_FALSE(f.frame_in_place(two.view().first(11)).has_value());
  // A 17-byte body is over the limit of 16.
  EXPECT_FALSE(f.frame_in_place(record(0x05, Bytes().raw(std::string(17, 'x'))).view()).has_value());
  EXPECT_FALSE(f.frame_in_place(footer_record(20).view()).has_value());
  EXPECT_FALSE(f.frame_in_place(record(opcode::DataEnd, Bytes().u32(0)).view()).has_value());
  // With a partial record in the window nothing is framed in place.
  write(f, Bytes().u8(5));
  // The single byte starts a prefix in the window. The stream must go on from there, so the
  // caller's buffer cannot be framed on its own.
  EXPECT_FALSE(f.frame_in_place(two.view()).has_value());
}

// A ByteWindow compacts only when the consumed part is larger than the unread part: 5000 consumed
// against 5000 unread stays put. A small consumed part stays put too, as 4000 against 100 shows.
TEST(ByteWindow, CompactsOnlyWhenItFreesMoreThanItMoves) {
  struct Case {
    std::uint64_t consumed;
    std::uint64_t unconsumed;
    bool compacts;
  } cases[] = {{5000, 100, true}, {4000, 100, false}, {5000, 5000, false}, {4097, 4096, true}};
  for (const auto& c : cases) {
    ByteWindow w;
    auto room = w.room_for(c.consumed + c.unconsumed);
    // Byte i holds i mod 256, so after a move unread()[0] must equal consumed mod 256 (5000 gives
    // 136), which proves the right bytes survived.
    for (std::size_t i = 0; i < room.size(); ++i) room[i] = static_cast<std::uint8_t>(i);
    w.commit(c.consumed + c.unconsumed);
    w.consume(c.consumed);
    w.room_for(10);
    // A start of zero means the unread bytes were moved to the front of the buffer.
    EXPECT_EQ(w.start() == 0, c.compacts) << c.consumed;
    EXPECT_EQ(w.unread_size(), c.unconsumed);
    EXPECT_EQ(w.unread()[0], static_cast<std::uint8_t>(c.consumed));
    // Whether it compacted or not, the buffer ends up exactly 10 bytes past the data.
    EXPECT_EQ(w.buffer_size(), w.end() + 10);
  }
}

TEST(ByteWindow, ConsumingPastTheEndIsAnInternalFault) {
  ByteWindow w;
  w.room_for(4);
  w.commit(4);
  // The window holds only 4 committed bytes, so consuming 5 throws; committing 4 into 3 reserved
  // bytes throws the same way.
  EXPECT_THROW(w.consume(5), dravon::InternalFault);
  RecordFramer f(FramerOptions{8});
  f.input_space(3);
  EXPECT_THROW(f.notify_read(4), dravon::InternalFault);
}
