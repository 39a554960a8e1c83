#include "native/zuvavoroz/launcher_thread.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace zuv {
namespace {

class LauncherThread {
 public:
  LauncherThread() : owner_(::getpid()) {
    // Every signal blocked: none meant for the process lands here, and a child forked here
    // starts with all of them held until it has set its own up.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  pid_t owner() const { return owner_; }

  void run(const std::function<void()>& job) {
    Job entry;
    entry.work = &job;
    std::unique_lock lock(mutex_);
    queue_.push_back(&entry);
    changed_.notify_all();
    changed_.wait(lock, [&] { return entry.done; });
    if (entry.failure) std::rethrow_exception(entry.failure);
  }

 private:
  struct Job {
    const std::function<void()>* work = nullptr;
    bool done = false;
    std::exception_ptr failure;
  };

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job->work)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      job->failure = failure;
      job->done = true;
      changed_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> queue_;
};

LauncherThread& launcher() {
  static std::mutex guard;
  static LauncherThread* current = nullptr;  // never torn down: it serves until the process ends
  std::lock_guard lock(guard);
  // A process forked without exec has none of its parent's threads: it needs a launcher of its own.
  if (!current || current->owner() != ::getpid()) current = new LauncherThread();
  return *current;
}

}  // namespace

void runOnLauncherThread(const std::function<void()>& job) { launcher().run(job); }

}  // namespace zuv
