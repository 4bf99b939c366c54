// A MessagePack value tree read from the start of a payload. The tree is flat:
// nodes in payload pre-order, each container knowing where its subtree ends;
// strings, binaries and extensions are views into the payload. Nothing is
// reserved from an announced count: a node exists only once its bytes have
// been read, so a tree never holds more nodes than the payload has bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravon/result.hpp"

namespace dravon::decode {

enum class MsgpackKind : std::uint8_t {
  Nil,
  Bool,
  Unsigned,  // a non-negative integer
  Negative,  // a negative integer
  F32,
  F64,
  Str,
  Bin,
  Ext,
  Array,
  Map,
};

struct MsgpackNode {
  MsgpackKind kind = MsgpackKind::Nil;
  // Str: the bytes are valid UTF-8. Bool: the value.
  bool flag = false;
  std::int8_t ext_type = 0;
  union {
    std::uint64_t u;
    std::int64_t i;
    float f32;
    double f64;
  };
  // Str, Bin, Ext: the data bytes in the payload.
  const std::uint8_t* data = nullptr;
  // Str, Bin, Ext: byte count. Array: element count. Map: entry count.
  std::size_t size = 0;
  // Index one past this node's subtree.
  std::size_t end = 0;

  MsgpackNode() : u(0) {}
  std::string_view text() const { return std::string_view(reinterpret_cast<const char*>(data), size); }
};

// Values enclosed by this many arrays and maps are refused.
inline constexpr std::size_t kMsgpackMaxNesting = 1024;

class MsgpackDocument {
 public:
  // Reads one value from the start of `payload`; bytes after it are ignored.
  // On failure: "I/O error while reading marker byte: {}", "I/O error while
  // reading non-marker bytes: {}" or "depth limit exceeded". `payload` must
  // outlive the document's use.
  Result<void, std::string> read(const std::uint8_t* payload, std::size_t size);

  const MsgpackNode& root() const { return nodes_[0]; }
  // The first child of a container (elements; or key, value, key, ... of a map)
  // and the node after a child's subtree.
  const MsgpackNode* first_child(const MsgpackNode& n) const { return &n + 1; }
  const MsgpackNode* next(const MsgpackNode* n) const { return nodes_.data() + n->end; }

 private:
  std::vector<MsgpackNode> nodes_;
  struct Frame {
    std::size_t node;
    std::uint64_t remaining;
  };
  std::vector<Frame> frames_;
};

}  // namespace dravon::decode
