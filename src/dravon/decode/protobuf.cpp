#include "dravon/decode/protobuf.hpp"

#include <pthread.h>

#include <climits>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/stubs/logging.h>

#include "dravon/decode/wire/wire_text.hpp"
#include "dravon/forced_unwind.hpp"
#include "dravon/log/log.hpp"
#include "dravon/text.hpp"

namespace dravon::decode {

namespace pb = google::protobuf;

namespace {

constexpr const char* kLogTarget = "dravon::decode::protobuf";

class CollectErrors final : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text_.empty()) text_ += "; ";
    text::append(text_, filename, ": ", element_name, ": ", message);
  }
  void AddWarning(const std::string&, const std::string&, const pb::Message*, ErrorLocation,
                  const std::string&) override {}
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

void add_message_names(const pb::Descriptor& d, std::string& out, bool& first) {
  if (!first) out += ", ";
  first = false;
  text::append_quote_debug(out, d.full_name());
  for (int i = 0; i < d.nested_type_count(); ++i) add_message_names(*d.nested_type(i), out, first);
}

// Names inside a descriptor set need not be UTF-8; the texts that quote them
// must be.
Failure<DecodeError> decode_failure(const std::string& text) {
  std::string scratch;
  return error::decode_fail(std::string(
      wire::utf8_lossy(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), scratch)));
}

Failure<DecodeError> pool_failure(std::string_view why) {
  return decode_failure(text::cat("Failed to build descriptor pool: ", why));
}

// The library's pool of compiled-in types, which stands behind every set's
// own files, is one for the whole process and takes a lock of its own for
// each lookup. A process that forks while another thread holds it leaves it
// held for ever in the child. So every use of the library here holds this
// lock, which the fork handlers take before a fork and free after it, in the
// parent and in the child: the library's lock is free at every fork. Nothing
// is waited for while it is held (no log record, no interpreter).
std::mutex g_library;
[[maybe_unused]] const int g_fork_handlers =
    pthread_atfork([] { g_library.lock(); }, [] { g_library.unlock(); }, [] { g_library.unlock(); });

}  // namespace

// Files are resolved through a database so that imports link in any order;
// the well-known types compiled into the library stand behind the set's own
// files for imports the set does not carry.
struct ProtobufCodec::Pool {
  pb::SimpleDescriptorDatabase files;
  pb::DescriptorPoolDatabase well_known{*pb::DescriptorPool::generated_pool()};
  pb::MergedDescriptorDatabase merged{&files, &well_known};
  CollectErrors errors;
  pb::DescriptorPool pool{&merged, &errors};
  std::vector<const pb::FileDescriptor*> set_files;  // in set order
};

namespace {

DecodeResult<std::shared_ptr<ProtobufCodec::Pool>> build_pool(Bytes data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return pool_failure("descriptor set too large");
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(data.data(), static_cast<int>(data.size())))
    return pool_failure("bytes are not a valid FileDescriptorSet");

  auto pool = std::make_shared<ProtobufCodec::Pool>();
  // The database reports a repeated name only in the library's log, and some
  // misuse aborts the process: look for repeats first. A byte-identical
  // repeat is the same file and is taken once.
  std::unordered_map<std::string, std::string> seen;
  std::vector<const pb::FileDescriptorProto*> unique;
  for (const auto& file : set.file()) {
    std::string serialized = file.SerializeAsString();
    auto [it, inserted] = seen.emplace(file.name(), serialized);
    if (!inserted) {
      if (it->second == serialized) continue;
      return pool_failure(text::cat("file ", text::quote_debug(file.name()), " is defined twice"));
    }
    unique.push_back(&file);
  }
  for (const auto* file : unique) {
    if (!pool->files.Add(*file))
      return pool_failure(text::cat("file ", text::quote_debug(file->name()),
                                    " defines a symbol that is invalid or already defined"));
  }
  for (const auto* file : unique) {
    const pb::FileDescriptor* built = pool->pool.FindFileByName(file->name());
    if (built == nullptr) {
      std::string why = pool->errors.take();
      if (why.empty()) why = text::cat("file ", text::quote_debug(file->name()), " could not be built");
      return pool_failure(why);
    }
    pool->set_files.push_back(built);
  }
  return pool;
}

std::string message_list(const ProtobufCodec::Pool& pool) {
  std::string out = "[";
  bool first = true;
  for (const pb::FileDescriptor* f : pool.set_files)
    for (int i = 0; i < f->message_type_count(); ++i) add_message_names(*f->message_type(i), out, first);
  out += "]";
  return out;
}

DecodeResult<std::unique_ptr<ProtobufCodec>> make_unguarded(Bytes schema_data, std::string_view schema_name) {
  std::unique_lock<std::mutex> library(g_library);
  DRAVON_TRY_ASSIGN(std::shared_ptr<ProtobufCodec::Pool> pool, build_pool(schema_data));
  std::string normalized(schema_name);
  for (char& c : normalized)
    if (c == '/') c = '.';
  const pb::Descriptor* message = pool->pool.FindMessageTypeByName(normalized);
  if (message == nullptr) {
    return decode_failure(text::cat("Message type '", schema_name, "' (normalised: '", normalized,
                                        "') not found in FileDescriptorSet. Available: ", message_list(*pool)));
  }
  library.unlock();  // a record may wait for its sink
  DRAVON_LOG(log::Level::Debug, kLogTarget,
             text::cat("Protobuf decoder: schema '", schema_name, "' resolved to '", message->full_name(), "' (",
                       message->field_count(), " fields)"));
  return std::make_unique<ProtobufCodec>(std::move(pool), message);
}

}  // namespace

DecodeResult<std::unique_ptr<ProtobufCodec>> ProtobufCodec::make(Bytes schema_data, std::string_view schema_name) {
  // The library reports its own faults as exceptions; none may leave here.
  // Its log lines (about repeated names or text that is not UTF-8) would only
  // repeat what the result says.
  pb::LogSilencer quiet;
  std::string fault;
  try {
    return make_unguarded(schema_data, schema_name);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    if (is_forced_unwind()) throw;  // the thread is being ended (the debug record goes to a log sink)
  }
  if (fault.empty()) fault = "unknown panic";
  return decode_failure(text::cat("Protocol Buffers library panicked while building descriptor pool for '",
                                      schema_name, "': ", fault));
}

DecodeResult<void> ProtobufCodec::decode_to_sink(Bytes, ValueSink&) const {
  return fail(DecodeError::unsupported_schema_encoding(
      "this decoder computes only numeric statistics; it does not decode messages into values"));
}

}  // namespace dravon::decode
