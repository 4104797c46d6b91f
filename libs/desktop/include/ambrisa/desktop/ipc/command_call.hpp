#pragma once

// What a command's handler sees of its call: the name, the arguments read by
// key, the shell's shared states and its window. The messages of unreadable
// arguments and of missing states name the key or parameter and the command.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/ipc/state_registry.hpp"
#include "ambrisa/json/json.hpp"

namespace ambrisa::desktop::ipc {

// The main window as commands may change it. Calls happen on the thread that
// owns the window (synchronous commands run there).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual bool is_maximized() = 0;
  virtual std::expected<void, std::string> set_resizable(bool resizable) = 0;
  virtual std::expected<void, std::string> set_min_size(int width, int height) = 0;
  virtual std::expected<void, std::string> set_size(int width, int height) = 0;
  virtual std::expected<void, std::string> maximize() = 0;
};

// The shell around the commands: shared states, the main window (null when
// the shell has none, as in headless runs) and events to the page.
struct CommandEnvironment {
  StateRegistry* states = nullptr;
  MainWindow* window = nullptr;
  // Sends an event (name, JSON payload) to every listener of the page.
  std::function<void(std::string_view, std::string)> emit;
};

// A handler's outcome: the reply value as JSON text, or the failure message.
using CommandResult = std::expected<std::string, std::string>;

class CommandCall {
 public:
  CommandCall(std::string_view name, std::string args_json, const CommandEnvironment& environment)
      : name_(name), args_json_(std::move(args_json)), environment_(environment) {}

  std::string_view name() const { return name_; }
  const CommandEnvironment& environment() const { return environment_; }

  // The registered state of type T; `parameter` names it in the message.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view parameter = "state") const {
    std::shared_ptr<T> value = environment_.states ? environment_.states->get<T>() : nullptr;
    if (!value) return std::unexpected(state_missing(parameter));
    return value;
  }

  // A required argument read from the key's value.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) {
    auto raw = lookup(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (*raw == nullptr) return std::unexpected(missing_argument(key));
    auto value = json::read_value<T>(**raw);
    if (!value) return std::unexpected(invalid_argument(key, value.error().message));
    return std::move(*value);
  }

  // An optional argument: absent when the key is missing or its value is null.
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) {
    auto raw = lookup(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    auto value = json::read_value<T>(**raw);
    if (!value) return std::unexpected(invalid_argument(key, value.error().message));
    return std::optional<T>(std::move(*value));
  }

  // The whole arguments object, for handlers that pass it on as it stands.
  std::expected<const nlohmann::json*, std::string> arguments();

  std::string state_missing(std::string_view parameter) const;
  std::string missing_argument(std::string_view key) const;
  std::string invalid_argument(std::string_view key, std::string_view reason) const;

 private:
  // The key's value in the arguments object (null pointer when the key is
  // missing), or the message of arguments that are not a JSON object.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key);
  bool parse_arguments();

  std::string name_;
  std::string args_json_;
  const CommandEnvironment& environment_;
  std::optional<nlohmann::json> args_;
  bool args_bad_ = false;
};

}  // namespace ambrisa::desktop::ipc
