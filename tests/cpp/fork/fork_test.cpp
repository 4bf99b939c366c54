// A process may fork while another thread is anywhere inside the core: the
// child inherits memory as the fork found it, locks included, but not the
// thread, and may go on with what it inherited. A program of its own: it
// replaces the global operator new to stop one thread at each of its
// allocations and fork there, which finds that thread inside whatever lock it
// holds while allocating.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "dravon/arrow/column_builder.hpp"
#include "dravon/decode/protobuf.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The stopped thread counts its stops; the forking thread counts the stops
// it is done with.
thread_local bool stops_here = false;
std::atomic<int> stops{0};
std::atomic<int> released{0};
// A fork may have to wait for a lock the stopped thread holds: that thread
// goes on by itself after this long, and stops no more.
constexpr auto kPatience = std::chrono::seconds(2);

void nap() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

}  // namespace

// Memory from malloc, freed by the operator delete below: a checked build
// (AddressSanitizer) tells malloc from its own operator new, so both sides are
// replaced together.
void* operator new(std::size_t size) {
  if (stops_here) {
    const int stop = ++stops;
    const auto deadline = Clock::now() + kPatience;
    while (released < stop && Clock::now() < deadline) nap();
    stops_here = released >= stop;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Kept out of line: inlined, the compiler would see a free() of memory from
// operator new and warn, not knowing that new is the one above.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dravon {
namespace {

// Runs `work` on a thread of its own, forking at each of its allocations and
// once after it ends; each child runs `in_child` under an alarm. Returns the
// children's wait statuses, up to the first child that did not exit with 0.
std::vector<int> fork_at_each_allocation(const std::function<void()>& work, const std::function<void()>& in_child) {
  stops = 0;
  released = 0;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    stops_here = true;
    work();
    stops_here = false;
    finished = true;
  });
  std::vector<int> statuses;
  for (bool last = false; !last;) {
    while (stops <= released && !finished) nap();
    last = stops <= released;  // the work ended: one more fork, after it
    const int stop = stops;
    int status = -1;
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);  // a child that waits for a thread it does not have ends here
      in_child();
      _exit(0);
    }
    if (pid != -1) waitpid(pid, &status, 0);
    statuses.push_back(status);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    released = ok ? stop : INT_MAX;
    if (!ok) break;
  }
  worker.join();
  return statuses;
}

void expect_children_exited(const std::vector<int>& statuses) {
  ASSERT_FALSE(statuses.empty());
  const int last = statuses.back();
  EXPECT_TRUE(WIFEXITED(last) && WEXITSTATUS(last) == 0)
      << "child " << statuses.size() << " of the forks "
      << (WIFSIGNALED(last) ? "ended by signal " + std::to_string(WTERMSIG(last)) : std::string("failed"));
}

// A consumer releases a batch, which gives a column's buffer back to the
// builder's recycler; the child goes on with the builder.
TEST(ForkedChild, TakesBuffersBackFromARecyclerWhileAReturnWasUnderWay) {
  auto recycler = std::make_shared<arrow::BufferRecycler>();
  ArrowArray array;
  ASSERT_EQ(ArrowArrayInitFromType(&array, NANOARROW_TYPE_INT32), NANOARROW_OK);
  ArrowBuffer buffer;
  ArrowBufferInit(&buffer);
  ASSERT_EQ(ArrowBufferReserve(&buffer, 4096), NANOARROW_OK);
  arrow::BufferRecycler::hand_over(recycler, &array, 1, &buffer);

  expect_children_exited(fork_at_each_allocation([&] { array.release(&array); }, [&] {
    ArrowBuffer kept = recycler->take();
    std::free(kept.data);
  }));

  // The parent keeps recycling.
  ArrowBuffer kept = recycler->take();
  EXPECT_NE(kept.data, nullptr);
  EXPECT_GE(kept.capacity_bytes, 4096);
  std::free(kept.data);
  recycler->close();
}

// Another thread sets up a Protocol Buffers schema whose file imports a
// well-known type it does not carry: the library's process-wide pool of
// compiled-in types supplies it, and builds it there at its first use in the
// process (which this set-up has to be).
TEST(ForkedChild, SetsUpAProtobufSchemaWhileAnotherThreadWasSettingOneUp) {
  google::protobuf::FileDescriptorSet set;
  google::protobuf::FileDescriptorProto& file = *set.add_file();
  file.set_name("demo.proto");
  file.set_package("demo");
  file.set_syntax("proto3");
  file.add_dependency("google/protobuf/timestamp.proto");
  auto* field = file.add_message_type()->add_field();
  file.mutable_message_type(0)->set_name("M");
  field->set_name("t");
  field->set_number(1);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  field->set_type_name(".google.protobuf.Timestamp");
  const std::string bytes = set.SerializeAsString();
  const decode::Bytes schema(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto set_up = [&] { return decode::ProtobufCodec::make(schema, "demo.M").ok(); };

  bool made = false;
  expect_children_exited(fork_at_each_allocation([&] { made = set_up(); }, [&] {
    if (!set_up()) _exit(1);
  }));
  EXPECT_TRUE(made);
}

}  // namespace
}  // namespace dravon
