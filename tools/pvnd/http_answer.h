// What the metrics listener answers, with no I/O: the verdict on one HTTP
// request line, and a whole response. Only the request line is read; the
// headers after it are not looked at, and every answer closes the
// connection.
#ifndef PVN_TOOLS_PVND_HTTP_ANSWER_H
#define PVN_TOOLS_PVND_HTTP_ANSWER_H

#include <cstddef>
#include <string>
#include <string_view>

namespace pvn::pvnd {

// The longest request line taken, its line end included: a longer one is
// refused with 400.
inline constexpr std::size_t kMaxRequestLine = 1024;

enum class Page { kNone, kMetrics, kHealth };

struct HttpVerdict {
  int status = 400;  // 200 (page says which), 400, 404 or 405
  Page page = Page::kNone;
};

// line: the request line without its line end ("GET /metrics HTTP/1.1").
// GET of /metrics or /health (a query is ignored) over HTTP/1.0 or 1.1:
// 200; another path: 404; another method for one of these paths: 405;
// anything that is not a request line: 400.
HttpVerdict judge_request_line(std::string_view line);

// A whole response: the status line, Content-Type, Content-Length,
// Connection: close (and Allow: GET for 405), then the body.
std::string http_response(int status, std::string_view content_type, std::string_view body);

}  // namespace pvn::pvnd

#endif
