// SmallStackThread: pthread_create with a stack size of the caller's choosing.
#include "common/small_stack_thread.h"

#include <utility>

namespace common {
namespace {

// Runs a function on a pthread with a caller-chosen stack size; the object owns the function from
// a successful start until join.
void* runWork(void* work) {
  (*static_cast<std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

bool SmallStackThread::start(std::function<void()> work, size_t stackBytes) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                 pthread_create(&thread_, &attributes, runWork, owned.get()) == 0;
  pthread_attr_destroy(&attributes);
  // The new thread may already be using the function: moving the unique_ptr keeps its address,
  // while a failed start frees it on return.
  if (started) work_ = std::move(owned);
  return started;
}

void SmallStackThread::join() {
  pthread_join(thread_, nullptr);
  work_.reset();
}

}  // namespace common
