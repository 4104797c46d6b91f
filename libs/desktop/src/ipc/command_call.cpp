/*
 * Parses a command's JSON arguments on first use, keeps the result, and words the errors that name
 * the command. Both accessors go through parse_arguments, which records success in args_ and
 * failure in args_bad_, so the text is parsed at most once and a bad one fails later calls alike.
 * The pointers handed out refer into args_ and must not outlive it.
 */
#include "ambrisa/desktop/ipc/command_call.hpp"


namespace ambrisa::desktop::ipc {

std::string CommandCall::state_missing(std::string_view parameter) const {
  return "Command " + name_ + " cannot run: its state `" + std::string(parameter) +
         "` is not available (the local back end is not running).";
}

std::string CommandCall::missing_argument(std::string_view key) const {
  return "Command " + name_ + " is missing its argument `" + std::string(key) + "`.";
}

std::string CommandCall::invalid_argument(std::string_view key, std::string_view reason) const {
  return "Command " + name_ + " has an invalid argument `" + std::string(key) + "`: " + std::string(reason);
}

bool CommandCall::parse_arguments() {
  // Blank text counts as an empty object, so a command without arguments passes. Text such as [1]
  // parses but is refused, as it is not an object.
  if (!args_ && !args_bad_) {
    try {
      nlohmann::json parsed =
          args_json_.find_first_not_of(" \t\r\n") == std::string::npos ? nlohmann::json::object()
                                                                        : nlohmann::json::parse(args_json_);
      if (parsed.is_object())
        args_ = std::move(parsed);
      else
        args_bad_ = true;
    } catch (const nlohmann::json::exception&) {
      args_bad_ = true;
    }
  }
  return !args_bad_;
}

std::expected<const nlohmann::json*, std::string> CommandCall::arguments() {
  if (!parse_arguments())
    return std::unexpected("Command " + name_ + " cannot read its arguments: they are not a JSON object.");
  return &*args_;
}

std::expected<const nlohmann::json*, std::string> CommandCall::lookup(std::string_view key) {
  if (!parse_arguments())
    return std::unexpected("Command " + name_ + " cannot read its argument `" + std::string(key) +
                           "`: the arguments are not a JSON object.");
  auto it = args_->find(key);
  // A null pointer means the key is absent, which is not an error here. A key present with the
  // value null gives a valid pointer to a JSON null.
  if (it == args_->end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

}  // namespace ambrisa::desktop::ipc
