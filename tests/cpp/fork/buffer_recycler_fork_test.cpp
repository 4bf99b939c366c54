// A process may fork while another thread returns a column's buffer (a
// consumer releasing a batch), and the child may go on with the builder. A
// program of its own: it replaces the global operator new to stall one thread
// inside its next allocation, which stands for that thread being preempted
// there at the moment of the fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "dravon/arrow/column_builder.hpp"

namespace {
thread_local bool stall_next_allocation = false;
std::atomic<bool> stalled{false};
std::atomic<bool> resume{false};

void wait_for(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// Memory from malloc, as the library's operator new gives: its operator
// delete, which stays in place, frees it.
void* operator new(std::size_t size) {
  if (stall_next_allocation) {
    stall_next_allocation = false;
    stalled = true;
    wait_for(resume);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace dravon::arrow {
namespace {

TEST(ForkedChild, TakesBuffersBackWhileAReturnWasUnderWayAtTheFork) {
  auto recycler = std::make_shared<BufferRecycler>();
  ArrowArray array;
  ASSERT_EQ(ArrowArrayInitFromType(&array, NANOARROW_TYPE_INT32), NANOARROW_OK);
  ArrowBuffer buffer;
  ArrowBufferInit(&buffer);
  ASSERT_EQ(ArrowBufferReserve(&buffer, 4096), NANOARROW_OK);
  BufferRecycler::hand_over(recycler, &array, 1, &buffer);

  std::atomic<bool> returned{false};
  std::thread consumer([&] {
    stall_next_allocation = true;  // wherever the return allocates, if it does
    array.release(&array);
    stall_next_allocation = false;
    returned = true;
  });
  while (!stalled && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(5);  // a child that waits for the consumer, which it does not have, ends here
    ArrowBuffer kept = recycler->take();
    std::free(kept.data);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  resume = true;
  consumer.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);

  // The parent keeps recycling.
  ArrowBuffer kept = recycler->take();
  EXPECT_NE(kept.data, nullptr);
  EXPECT_GE(kept.capacity_bytes, 4096);
  std::free(kept.data);
  recycler->close();
}

}  // namespace
}  // namespace dravon::arrow
