// One request-spool line as `run` reads it: any bytes parse to a request or an error, never a
// crash, and the fields of a request read as `run` judges them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enforcer/judge.hpp"
#include "enforcer/requests.hpp"
#include "enforcer/run.hpp"
#include "platform/text.hpp"

using namespace ostrem_enforcer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!ostrem_platform::is_valid_utf8(bytes)) return 0;
  const std::string_view line = ostrem_platform::trim_unicode_space(bytes);
  if (line.empty() || line.size() > kMaxRequestLine) return 0;
  auto request = parse_request_line(line);
  if (!request) {
    if (request.error().message() != "parse spool line") abort();
    return 0;
  }
  if (!ostrem_platform::is_valid_utf8(request->surface) ||
      !ostrem_platform::is_valid_utf8(request->path))
    abort();
  (void)parse_surface(request->surface);
  if (request->sha256_hex) (void)decode_hash(*request->sha256_hex);
  return 0;
}
