#pragma once

#include <string>

namespace corbrin {

// Why the server could not start or stopped serving. Printed after "corbrin: ".
struct StartupError {
  enum class Kind { catalog, configuration, io };
  Kind kind;
  std::string message;

  static StartupError catalog(std::string message) { return {Kind::catalog, std::move(message)}; }
  static StartupError configuration(std::string message) { return {Kind::configuration, std::move(message)}; }
  static StartupError io(std::string message) { return {Kind::io, std::move(message)}; }

  // The catalog error's own message, "invalid server configuration: {}", or
  // the system's message.
  std::string text() const {
    return kind == Kind::configuration ? "invalid server configuration: " + message : message;
  }
};

}  // namespace corbrin
