// The console's request reader: any bytes, delivered in pieces of any size, give a request
// within the caps or a refusal, never a crash; the reply to it always has a complete head.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ctl/serve/server.hpp"
#include "ctl/serve/views.hpp"
#include "platform/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t(data[0] % 16) + 1;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  ostrem_ctl::serve::LineReader reader([&](char* buf, size_t n) -> ssize_t {
    const size_t take = std::min({n, chunk, bytes.size() - pos});
    std::memcpy(buf, bytes.data() + pos, take);
    pos += take;
    return ssize_t(take);
  });
  auto req = ostrem_ctl::serve::read_request(reader);
  if (!req) return 0;
  OSTREM_CHECK(req->target.size() <= ostrem_ctl::serve::kTargetCap);
  OSTREM_CHECK(req->target.starts_with('/'));
  // The data views answer from a directory that does not exist: their parameters are read and
  // refused as for any directory, and their computations fail at once.
  static const ostrem_ctl::serve::Routes routes = [] {
    ostrem_ctl::serve::Routes r;
    r.data = "/nonexistent/ostrem-fuzz-data";
    r.views = std::make_shared<ostrem_ctl::serve::ViewState>();
    return r;
  }();
  auto reply =
      ostrem_ctl::serve::finish(ostrem_ctl::serve::respond(*req, routes), req->if_none_match);
  OSTREM_CHECK(ostrem_ctl::serve::reply_head(reply).ends_with("\r\n\r\n"));
  (void)ostrem_ctl::serve::param(req->target, "q");
  (void)ostrem_ctl::serve::percent_decode(req->target);
  return 0;
}
