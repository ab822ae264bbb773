/*
 * Judges an HTTP request line by splitting it at its first two spaces into method, target and
 * version, and builds a whole response that closes the connection. A line that fails any check
 * keeps the default status of 400; /metrics and /health are the only known pages.
 */
#include "tools/pvnd/http_answer.h"

namespace pvn::pvnd {

namespace {

// A method is a token: letters, digits and the few marks HTTP allows.
bool is_token(std::string_view text) {
  // An empty method, or one longer than 32 characters, is refused.
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A path in origin form: '/' and visible ASCII.
bool is_target(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  for (char c : text) {
    // Space, control characters, DEL and bytes with the high bit set are refused; where char is
    // signed, high bytes are negative and fail the first test.
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

HttpVerdict judge_request_line(std::string_view line) {
  HttpVerdict verdict;
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return verdict;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return verdict;
  const std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  // The version is everything after the second space, so a third space in the line makes it
  // mismatch and gives 400.
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || !is_target(target) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return verdict;
  // The query is cut off, so "/health?x=1" is judged as "/health".
  target = target.substr(0, target.find('?'));
  if (target == "/metrics") {
    verdict.page = Page::kMetrics;
  } else if (target == "/health") {
    verdict.page = Page::kHealth;
  } else {
    // The path is judged before the method, so "POST /other" gives 404 while "POST /metrics" gives
    // 405.
    verdict.status = 404;
    return verdict;
  }
  verdict.status = method == "GET" ? 200 : 405;
  return verdict;
}

std::string http_response(int status, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // A 405 names the one method that is allowed.
  if (status == 405) out += "Allow: GET\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace pvn::pvnd
