#include "startup/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace corbrin {
namespace {

constexpr unsigned kBlockingThreads = 32;

void* run_context(void* argument) {
  auto* context = static_cast<boost::asio::io_context*>(argument);
  context->run();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> ThreadGroup::start(boost::asio::io_context& context, unsigned count,
                                                    std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(std::strerror(error));
  if (int error = pthread_attr_setstacksize(&attributes, stack_bytes); error != 0) {
    pthread_attr_destroy(&attributes);
    return std::unexpected(std::strerror(error));
  }
  for (unsigned i = 0; i < count; ++i) {
    pthread_t thread;
    if (int error = pthread_create(&thread, &attributes, run_context, &context); error != 0) {
      pthread_attr_destroy(&attributes);
      return std::unexpected(std::strerror(error));
    }
    threads_.push_back(static_cast<unsigned long>(thread));
  }
  pthread_attr_destroy(&attributes);
  return {};
}

void ThreadGroup::join() {
  for (auto thread : threads_) pthread_join(static_cast<pthread_t>(thread), nullptr);
  threads_.clear();
}

Runtime::Runtime()
    : io_guard_(boost::asio::make_work_guard(io_)), blocking_guard_(boost::asio::make_work_guard(blocking_)) {}

Runtime::~Runtime() { shutdown(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  if (auto started = runtime->io_threads_.start(runtime->io_, threads, kWorkerStackBytes); !started) {
    return std::unexpected(started.error());
  }
  // Blocking tasks mostly wait (on the catalog, whose pool holds 16
  // connections, and on files) rather than compute, so their pool is not
  // sized to the processors: with one thread per processor a few waiting
  // requests would hold every thread while the catalog had room for more.
  const unsigned blocking = std::max(kBlockingThreads, threads);
  if (auto started = runtime->blocking_threads_.start(runtime->blocking_, blocking, kWorkerStackBytes); !started) {
    return std::unexpected(started.error());
  }
  return runtime;
}

void Runtime::shutdown() {
  io_guard_.reset();
  blocking_guard_.reset();
  io_.stop();
  blocking_.stop();
  io_threads_.join();
  blocking_threads_.join();
}

}  // namespace corbrin
