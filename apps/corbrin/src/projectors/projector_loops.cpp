/*
 * Runs blocking projector passes in endless coroutines: the loop itself lives on the event loop,
 * hands its pass to the blocking executor, and sleeps on a timer between passes. A loop's passes
 * never overlap, because the pause starts only once the previous pass has returned. The two result
 * projectors run as separate loops, so a slow pass in one does not delay the other's schedule.
 */
#include "projectors/projector_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "projectors/projector_curation_results.hpp"
#include "projectors/projector_pet_results.hpp"

namespace corbrin {
namespace {

namespace asio = boost::asio;

// The co_return makes this a coroutine, so the pass runs on the executor given to co_spawn and not
// in the caller.
asio::awaitable<void> run_pass(std::function<void()> pass) {
  pass();
  co_return;
}

asio::awaitable<void> projector_loop(asio::any_io_executor io, asio::any_io_executor blocking,
                                     std::function<void()> pass, std::chrono::milliseconds pause) {
  asio::steady_timer timer(io);
  for (;;) {
    // The loop resumes on its own executor after the pass ends. An exception leaving the pass
    // would surface here and end the loop, so a pass has to handle its own failures.
    co_await asio::co_spawn(blocking, run_pass(pass), asio::use_awaitable);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void spawn_projector_loop(asio::any_io_executor io, asio::any_io_executor blocking, std::function<void()> pass,
                          std::chrono::milliseconds pause) {
  asio::co_spawn(io, projector_loop(io, blocking, std::move(pass), pause), asio::detached);
}

void start_result_projectors(asio::any_io_executor io, asio::any_io_executor blocking, const ServerState& state) {
  std::shared_ptr<Catalog> catalog = state.catalog;
  // Without a catalog neither loop is started.
  if (!catalog) return;
  // The lambda holds its own shared_ptr, which keeps the pool alive for as long as the loop
  // exists.
  spawn_projector_loop(io, blocking, [catalog] { apply_pending_pet_results(catalog->pool()); });
  auto grouping = state.face_identity_grouping;
  spawn_projector_loop(io, blocking,
                       [catalog, grouping] { apply_pending_curation_results(catalog->pool(), grouping.get()); });
}

}  // namespace corbrin
