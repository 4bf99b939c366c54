/*
 * Reads one MessagePack value from the start of a payload into a flat node list, without
 * recursion. Each pass of the loop reads one marker and its fixed fields into a new node. Strings,
 * binaries and extensions point into the payload. Arrays and maps push a frame that counts the
 * child nodes still owed. Each completed value pays one count to the innermost frame and closes
 * every frame it empties, writing the container's end index. Reading stops once the root is
 * complete.
 */
#include "dravon/decode/msgpack_value.hpp"

#include <cstring>

#include "dravon/text/utf8.hpp"

namespace dravon::decode {

namespace {

constexpr std::string_view kShortRead = "failed to fill whole buffer";

// A bounds-checked cursor: every read first checks the bytes left, so a short payload yields false
// instead of reading past its end.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* p, std::size_t n) : p_(p), left_(n) {}

  bool take(std::size_t n, const std::uint8_t*& out) {
    if (left_ < n) return false;
    out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  template <class T>
  bool big_endian(T& out) {
    // Bytes are folded most significant first. For example, 0x01 0x02 as a uint16 gives 0x0102 =
    // 258. A float takes the low 32 bits of that sum. A signed type takes the truncated value, so
    // 0xFF as an int8 is -1.
    const std::uint8_t* b;
    if (!take(sizeof(T), b)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[i];
    if constexpr (std::is_same_v<T, float>) {
      std::uint32_t bits = static_cast<std::uint32_t>(v);
      std::memcpy(&out, &bits, 4);
    } else if constexpr (std::is_same_v<T, double>) {
      std::memcpy(&out, &v, 8);
    } else {
      out = static_cast<T>(v);
    }
    return true;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

std::string data_error() { return std::string("I/O error while reading non-marker bytes: ").append(kShortRead); }

}  // namespace

Result<void, std::string> MsgpackDocument::read(const std::uint8_t* payload, std::size_t size) {
  nodes_.clear();
  frames_.clear();
  ByteReader in(payload, size);
  for (;;) {
    // The frame count is the number of open containers around the value about to be read, so a
    // value inside 1024 of them is refused before its marker is read.
    if (frames_.size() >= kMsgpackMaxNesting) return fail(std::string("depth limit exceeded"));
    const std::uint8_t* mp;
    if (!in.take(1, mp)) return fail(std::string("I/O error while reading marker byte: ").append(kShortRead));
    const std::uint8_t m = *mp;
    const std::size_t index = nodes_.size();
    // `n` stays valid for the whole pass, because nothing else is appended to nodes_ before the
    // next marker.
    MsgpackNode& n = nodes_.emplace_back();
    // This is the end index for a leaf. A non-empty container has it overwritten when its last
    // child closes.
    n.end = index + 1;

    std::uint64_t len = 0;  // for Str, Bin, Ext, Array, Map
    bool ok = true;
    auto read_len = [&](int width) {
      switch (width) {
        case 1: { std::uint8_t v; ok = in.big_endian(v); len = v; break; }
        case 2: { std::uint16_t v; ok = in.big_endian(v); len = v; break; }
        default: { std::uint32_t v; ok = in.big_endian(v); len = v; break; }
      }
    };
    auto read_signed = [&](auto v) {
      ok = in.big_endian(v);
      std::int64_t s = static_cast<std::int64_t>(v);
      // Wider signed forms that hold a non-negative number become Unsigned, so every integer ends
      // up with one kind for its sign.
      if (s < 0) n.kind = MsgpackKind::Negative, n.i = s;
      else n.kind = MsgpackKind::Unsigned, n.u = static_cast<std::uint64_t>(s);
    };
    auto read_unsigned = [&](auto v) {
      ok = in.big_endian(v);
      n.kind = MsgpackKind::Unsigned;
      n.u = v;
    };

    if (m <= 0x7F) {
      n.kind = MsgpackKind::Unsigned;
      n.u = m;
    } else if (m <= 0x8F) {
      n.kind = MsgpackKind::Map;
      len = m & 0x0F;
    } else if (m <= 0x9F) {
      n.kind = MsgpackKind::Array;
      len = m & 0x0F;
    } else if (m <= 0xBF) {
      n.kind = MsgpackKind::Str;
      len = m & 0x1F;
    } else if (m >= 0xE0) {
      n.kind = MsgpackKind::Negative;
      // The marker itself is the value as a signed byte, from 0xE0 = -32 to 0xFF = -1.
      n.i = static_cast<std::int8_t>(m);
    } else {
      switch (m) {
        case 0xC0: n.kind = MsgpackKind::Nil; break;
        case 0xC1: n.kind = MsgpackKind::Nil; break;  // the unused marker reads as nil
        case 0xC2: n.kind = MsgpackKind::Bool; n.flag = false; break;
        case 0xC3: n.kind = MsgpackKind::Bool; n.flag = true; break;
        case 0xC4: n.kind = MsgpackKind::Bin; read_len(1); break;
        case 0xC5: n.kind = MsgpackKind::Bin; read_len(2); break;
        case 0xC6: n.kind = MsgpackKind::Bin; read_len(4); break;
        case 0xC7: n.kind = MsgpackKind::Ext; read_len(1); break;
        case 0xC8: n.kind = MsgpackKind::Ext; read_len(2); break;
        case 0xC9: n.kind = MsgpackKind::Ext; read_len(4); break;
        case 0xCA: n.kind = MsgpackKind::F32; ok = in.big_endian(n.f32); break;
        case 0xCB: n.kind = MsgpackKind::F64; ok = in.big_endian(n.f64); break;
        case 0xCC: read_unsigned(std::uint8_t{}); break;
        case 0xCD: read_unsigned(std::uint16_t{}); break;
        case 0xCE: read_unsigned(std::uint32_t{}); break;
        case 0xCF: read_unsigned(std::uint64_t{}); break;
        case 0xD0: read_signed(std::int8_t{}); break;
        case 0xD1: read_signed(std::int16_t{}); break;
        case 0xD2: read_signed(std::int32_t{}); break;
        case 0xD3: read_signed(std::int64_t{}); break;
        // Fixed-size extensions carry no length field; their type byte is read below, like that of
        // the sized forms.
        case 0xD4: n.kind = MsgpackKind::Ext; len = 1; break;
        case 0xD5: n.kind = MsgpackKind::Ext; len = 2; break;
        case 0xD6: n.kind = MsgpackKind::Ext; len = 4; break;
        case 0xD7: n.kind = MsgpackKind::Ext; len = 8; break;
        case 0xD8: n.kind = MsgpackKind::Ext; len = 16; break;
        case 0xD9: n.kind = MsgpackKind::Str; read_len(1); break;
        case 0xDA: n.kind = MsgpackKind::Str; read_len(2); break;
        case 0xDB: n.kind = MsgpackKind::Str; read_len(4); break;
        case 0xDC: n.kind = MsgpackKind::Array; read_len(2); break;
        case 0xDD: n.kind = MsgpackKind::Array; read_len(4); break;
        case 0xDE: n.kind = MsgpackKind::Map; read_len(2); break;
        case 0xDF: n.kind = MsgpackKind::Map; read_len(4); break;
      }
    }
    if (!ok) return fail(data_error());

    switch (n.kind) {
      case MsgpackKind::Ext: {
        std::int8_t type;
        if (!in.big_endian(type)) return fail(data_error());
        n.ext_type = type;
        [[fallthrough]];
      }
      case MsgpackKind::Str:
      case MsgpackKind::Bin: {
        const std::uint8_t* data;
        // An announced length larger than the bytes left fails here, before any data is
        // referenced.
        if (!in.take(static_cast<std::size_t>(len), data)) return fail(data_error());
        n.data = data;
        n.size = static_cast<std::size_t>(len);
        if (n.kind == MsgpackKind::Str) n.flag = text::is_valid_utf8(data, n.size);
        break;
      }
      case MsgpackKind::Array:
      case MsgpackKind::Map: {
        n.size = static_cast<std::size_t>(len);
        // A map owes two nodes per entry, a key then a value. With len at most 2^32-1, doubling it
        // cannot overflow.
        std::uint64_t children = n.kind == MsgpackKind::Map ? 2 * len : len;
        if (children > 0) {
          frames_.push_back(Frame{index, children});
          // Skipping the closing step keeps the container open; its children are read in the
          // following passes.
          continue;  // its children come next
        }
        break;
      }
      default: break;
    }

    // A value is complete: close every container it completes.
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      // Example: 0x92 0x01 0x91 0x02 is [1, [2]]. The node for 1 leaves frame {0, 2} at 1. The
      // node for 2 empties frame {2, 1}, so node 2 gets end 4. The emptied inner array then pays
      // frame {0, 1}, which closes the root with end 4.
      if (--top.remaining > 0) break;
      nodes_[top.node].end = nodes_.size();
      frames_.pop_back();
    }
    // With no frame open, the root is complete, and any bytes after it are left unread.
    if (frames_.empty()) return {};
  }
}

}  // namespace dravon::decode
