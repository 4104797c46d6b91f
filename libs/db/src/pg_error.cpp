#include "pg_error.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace ambrisa::db::detail {

std::string trim_message(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

ClientError error_from_result(const PGresult* result, PGconn* conn) {
  if (result != nullptr) {
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (sqlstate != nullptr && *sqlstate != '\0') {
      const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
      return ClientError::database(primary ? primary : "", sqlstate, constraint ? constraint : "");
    }
    std::string message = trim_message(PQresultErrorMessage(result));
    if (!message.empty()) return ClientError::io(message);
  }
  std::string message = trim_message(conn ? PQerrorMessage(conn) : "");
  if (message.empty()) message = "the connection to the server was lost";
  return ClientError::io(message);
}

namespace {

bool is_sqlstate(std::string_view text) {
  if (text.size() < 5) return false;
  for (int i = 0; i < 5; ++i) {
    const char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

ConnectFailure classify_connect_failure(const std::string& raw) {
  const std::string message = trim_message(raw);
  // libpq writes "connection to server ... failed: <cause>" per attempt; the
  // last attempt's cause decides.
  std::string_view cause = message;
  if (const auto at = message.rfind("failed: "); at != std::string::npos) cause = std::string_view(message).substr(at + 8);

  // Verbose server errors read "FATAL:  53300: sorry, too many clients already\nLOCATION: ...".
  for (std::string_view severity : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    const auto at = cause.find(severity);
    if (at == std::string_view::npos) continue;
    std::string_view rest = cause.substr(at + severity.size());
    if (!is_sqlstate(rest) || rest.size() < 7 || rest.substr(5, 2) != ": ") continue;
    const std::string sqlstate(rest.substr(0, 5));
    std::string_view text = rest.substr(7);
    text = text.substr(0, text.find('\n'));
    ConnectFailure failure{ClientError::database(std::string(text), sqlstate), false};
    failure.retryable = sqlstate == "53300" || sqlstate == "57P03";
    return failure;
  }
  const std::string first_line(cause.substr(0, cause.find('\n')));
  if (first_line.find("SSL") != std::string::npos) return {ClientError::of(ClientError::Kind::Tls, message), false};
  // A TCP listener that is not there yet refuses; a Unix socket that is not
  // there yet is missing.
  const bool refused = first_line.starts_with("Connection refused") || first_line.starts_with("No such file or directory");
  return {ClientError::io(message), refused};
}

namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void mask_all(std::string& message, const std::string& secret) {
  if (secret.empty()) return;
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 8)) {
    message.replace(at, secret.size(), "********");
  }
}

}  // namespace

std::string redact_password(std::string message, const std::string& url) {
  std::vector<std::string> secrets;
  // The URI form: scheme://user:password@host...
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto authority_start = scheme + 3;
    auto authority_end = url.find_first_of("/?", authority_start);
    if (authority_end == std::string::npos) authority_end = url.size();
    const std::string authority = url.substr(authority_start, authority_end - authority_start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
      const std::string userinfo = authority.substr(0, at);
      if (const auto colon = userinfo.find(':'); colon != std::string::npos) secrets.push_back(userinfo.substr(colon + 1));
    }
  }
  // password=... as a URI query parameter or a key/value option.
  for (auto at = url.find("password="); at != std::string::npos; at = url.find("password=", at + 9)) {
    const auto start = at + 9;
    const auto end = url.find_first_of("& ", start);
    secrets.push_back(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  for (const std::string& secret : std::vector<std::string>(secrets)) {
    secrets.push_back(percent_decode(secret));
    if (secret.size() >= 2 && secret.front() == '\'' && secret.back() == '\'') secrets.push_back(secret.substr(1, secret.size() - 2));
  }
  // Longest first, so a shorter secret inside a longer one leaves nothing behind.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) mask_all(message, secret);
  return message;
}

}  // namespace ambrisa::db::detail
