#pragma once

// The server's one multi-threaded asynchronous runtime: an event loop run by
// one thread per logical processor and a separate pool for blocking work,
// every thread with a 16 MiB stack.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corbrin {

inline constexpr std::size_t kWorkerStackBytes = 16 * 1024 * 1024;

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Starts `count` threads that each run the context, with the given stack size.
  std::expected<void, std::string> start(boost::asio::io_context& context, unsigned count, std::size_t stack_bytes);
  void join();
  std::size_t size() const { return threads_.size(); }

 private:
  std::vector<unsigned long> threads_;  // pthread_t
};

class Runtime {
 public:
  // threads 0: one per logical processor.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(unsigned threads = 0);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Stops both pools and waits for their threads.
  void shutdown();

 private:
  Runtime();
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_guard_;
  ThreadGroup io_threads_;
  ThreadGroup blocking_threads_;
};

}  // namespace corbrin
