// The value sink that builds Python values: a dict of dicts, lists and
// scalars. It never refuses a charge; the first failure of a value event is
// kept and raised after decoding, and every later value is dropped.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravon/decode/field_path.hpp"
#include "dravon/decode/value_sink.hpp"
#include "trelvik_py/binding.hpp"

namespace trelvik_py {

// Python objects that a codec's sinks reuse from call to call: the dict keys
// of field names (a key made once also keeps its hash), "sec" and "nsec", the
// array.array class with an empty array of each kind, and the storage of the
// open-container stack. Only used with the interpreter lock held.
class PySinkCache {
 public:
  struct Frame {
    bool list;
    Ref container;
  };

  PySinkCache();

  // The str of `name`, borrowed from the cache until the next call, or
  // nullptr with an exception set.
  PyObject* key(std::string_view name);
  // Borrowed "sec" and "nsec" keys, or nullptr with an exception set.
  PyObject* sec_key();
  PyObject* nsec_key();
  // A new array.array of `kind` holding `data`, or nullptr with an exception set.
  PyObject* make_array(dravon::decode::NumericKind kind, dravon::decode::Bytes data);

  // Lends the stack storage to one sink; a nested decode on the same codec
  // (from a finalizer run by the collector) finds it taken and uses its own.
  std::vector<Frame> take_frames() { return std::move(frames_); }
  void give_back_frames(std::vector<Frame>&& frames);

 private:
  // The array.array class and the pieces taken from it, looked up once;
  // false with an exception set when the lookup fails.
  bool array_ready();
  Ref key_by_text(std::string_view name);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Names of payload-described messages (JSON, MessagePack) are unbounded:
  // past this many the cache stops growing.
  static constexpr std::size_t kMaxKeys = 4096;
  std::unordered_map<std::string, Ref, Hash, std::equal_to<>> keys_;

  // The decoders hand the same name texts (those of the schema) to every
  // call, so a small table addressed by the text's location answers most
  // look-ups without hashing the bytes; a name may sit in any of a few
  // neighbouring slots. A slot's own copy of the bytes is compared before
  // its key is used: a location seen before may hold another name now
  // (payload-described names live in the payload).
  struct Slot {
    const char* data = nullptr;
    std::string text;
    Ref key;
  };
  static constexpr unsigned kSlotBits = 10;
  static constexpr std::size_t kProbes = 4;
  static constexpr std::size_t kNoSlot = ~std::size_t{0};
  std::vector<Slot> slots_;
  std::size_t evictions_ = 0;

  Ref sec_key_;
  Ref nsec_key_;
  Ref array_class_;
  Ref array_copy_;
  Ref array_frombytes_;
  // An empty array of each kind, in kind order.
  Ref empty_arrays_[10];
  std::vector<Frame> frames_;
};

class PyValueSink final : public dravon::decode::ValueSink {
 public:
  using Bytes = dravon::decode::Bytes;
  using ByteBuffer = dravon::decode::ByteBuffer;
  using NumericKind = dravon::decode::NumericKind;
  using NumericValue = dravon::decode::NumericValue;

  // Sets a Python exception and leaves the sink unusable (ok() false) when
  // the root dict cannot be made.
  PyValueSink(PySinkCache& cache, std::shared_ptr<const dravon::decode::FieldPathTrie> filter = nullptr);
  // What it holds is only values it built, whose teardown runs no Python
  // code, so it cannot be where a thread is ended. A thread ended at exit
  // elsewhere meets it without the lock, and then gives those values up.
  ~PyValueSink() noexcept override;
  bool ok() const { return static_cast<bool>(root_); }

  // The root dict, or nullptr with the kept exception raised.
  PyObject* finish();

  bool wants_values() override { return true; }
  bool wants_tree() override { return true; }
  bool has_selection() override { return filter_ != nullptr; }
  bool selects_path(std::string_view path, std::string_view name) override { return selects_field(path, name); }
  bool selects_field(std::string_view path, std::string_view) override {
    return !filter_ || filter_->selects(path);
  }
  bool is_strict() override { return false; }
  dravon::decode::ChargeResult charge(const dravon::decode::ChargeEvent&) override { return {}; }
  void release(std::uint64_t) override {}
  void number(std::string_view path, std::string_view name, NumericValue value) override;
  void time(std::string_view path, std::string_view name, std::uint32_t sec, std::uint32_t nsec) override;
  void duration(std::string_view path, std::string_view name, std::int32_t sec, std::int32_t nsec) override;
  void string(std::string_view path, std::string_view name, std::string_view text) override;
  void null(std::string_view path, std::string_view name) override;
  void bytes(std::string_view path, std::string_view name, Bytes data) override;
  void numeric_array(std::string_view path, std::string_view name, NumericKind kind, Bytes data) override;
  void numeric_array_owned(std::string_view path, std::string_view name, NumericKind kind,
                           ByteBuffer&& data) override;
  void begin_struct(std::string_view name) override;
  void end_struct() override;
  void begin_list(std::string_view name, std::uint64_t count) override;
  void end_list() override;
  void spare_hook() override {}

 private:
  using Frame = PySinkCache::Frame;

  // Emits a {"sec", "nsec"} dict. Takes both references, null ones included
  // (a failed conversion).
  void emit_halves(std::string_view name, PyObject* sec, PyObject* nsec);
  // Puts a new value (an owned reference, or nullptr after a failed
  // creation) into the innermost container.
  void emit(std::string_view name, PyObject* value);
  // Keeps the exception now set, unless one is kept already.
  void keep_error();
  void open(std::string_view name, bool list);
  void close();

  bool failed_ = false;
  PyObject* err_type_ = nullptr;
  PyObject* err_value_ = nullptr;
  PyObject* err_tb_ = nullptr;
  std::vector<Frame> stack_;
  PySinkCache& cache_;
  std::shared_ptr<const dravon::decode::FieldPathTrie> filter_;
  Ref root_;
};

}  // namespace trelvik_py
