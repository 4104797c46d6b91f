#pragma once

// The video routes (original, derived, motion) over HTTP on 127.0.0.1 only,
// on a port chosen at start: the web view's media player fetches ranged video
// from here, since it does not read custom schemes. Every request must carry
// this run's random token (?token=...); the answers are the scheme's.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ambrisa/desktop/protocol/response.hpp"
#include "ambrisa/desktop/protocol/scheme.hpp"

namespace ambrisa::desktop::protocol {

class LoopbackListener {
 public:
  // `media` is asked at each request (the local back end may start later).
  static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(
      std::function<MediaHandler()> media);
  ~LoopbackListener();

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const { return base_url_; }
  const std::string& token() const;

  // The answer to one request target ("/original/<id>?token=..."), as served.
  ProtocolResponse answer(const std::string& method, const std::string& target,
                          const std::optional<std::string>& range) const;

  // What connections share with the listener; they may outlive it.
  struct Shared;

 private:
  LoopbackListener() = default;
  struct Server;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Shared> shared_;
  std::string base_url_;
};

}  // namespace ambrisa::desktop::protocol
