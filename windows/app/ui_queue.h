// Functions handed from background tasks to the interface thread. Status
// reports take at most `capacity` places; when they are all taken the
// oldest waiting report gives way, since only the newest state matters. The
// end of a run is never dropped: a run that ends must always reach the
// window, or it would stay busy for good. One wake-up is outstanding at a
// time, so a flood of reports cannot fill the thread's message queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace vardel::app {

class UiQueue {
 public:
  using Task = std::function<void()>;
  enum class Kind { Report, Final };

  // `wake` asks the interface thread to drain (PostMessageW); it runs under
  // the queue's lock and returns false when the request could not be sent.
  UiQueue(std::size_t capacity, std::function<bool()> wake) : capacity_(capacity), wake_(std::move(wake)) {}

  // Queues `task` unless the queue is closed.
  void post(Task task, Kind kind);
  // The next waiting task, in order; nothing when the queue is empty.
  std::optional<Task> take();
  // No more tasks after this (the window is gone).
  void close();

  std::size_t size() const;
  bool holdsFinal() const;

 private:
  struct Entry {
    Task task;
    Kind kind;
  };
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::function<bool()> wake_;
  std::deque<Entry> entries_;  // mu_
  std::size_t reports_ = 0;    // mu_
  bool open_ = true;           // mu_
  bool wakePending_ = false;   // mu_
};

}  // namespace vardel::app
