#pragma once

// Runs a blocking function on the blocking pool and resumes the awaiting
// coroutine with its result on the coroutine's own executor: one post to the
// pool and one back. (co_spawn of a coroutine that never suspends adds a
// coroutine frame and a second post inside the pool, which wakes one more
// thread per call.) An exception thrown by the function is rethrown in the
// awaiting coroutine.
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corbrin {

template <class F, class R = std::invoke_result_t<F&>>
  requires std::is_default_constructible_v<R> && std::is_move_constructible_v<R>
boost::asio::awaitable<R> run_blocking(boost::asio::any_io_executor blocking, F function) {
  namespace asio = boost::asio;
  auto initiate = [blocking](auto handler, F work) {
    auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking, [handler = std::move(handler), resume = std::move(resume), work = std::move(work)]() mutable {
      std::exception_ptr failure;
      R result{};
      try {
        result = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = resume.get_executor();
      asio::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(function));
}

}  // namespace corbrin
