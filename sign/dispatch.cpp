/*
 * Routes a parsed command to the function that carries it out, chosen by the alternative the
 * variant holds. Key generation, verification and inspection return their report as text, which is
 * added to the output on success; the sealing commands are handed both buffers instead.
 */
#include "sign/dispatch.hpp"

#include "sign/keygen.hpp"
#include "sign/seal.hpp"
#include "sign/verify.hpp"

namespace ostrem_sign {
namespace {

// On failure `out` stays as it was and the error is passed on; on success earlier text is kept.
ostrem_platform::Result<void> append(ostrem_platform::Result<std::string> text, std::string& out) {
  if (!text) return ostrem_platform::fail(std::move(text.error()));
  out += *text;
  return {};
}

}  // namespace

ostrem_platform::Result<void> run(const cli::Cmd& cmd, std::string& out, std::string& err) {
  // There is no catch-all overload, so a new alternative in Cmd does not compile until it is
  // handled here.
  struct Visitor {
    std::string& out;
    std::string& err;
    ostrem_platform::Result<void> operator()(const cli::Keygen& c) {
      return append(keygen(c.out), out);
    }
    ostrem_platform::Result<void> operator()(const cli::Policy& c) {
      return seal_policy(c, {out, err});
    }
    ostrem_platform::Result<void> operator()(const cli::Update& c) {
      return seal_update(c, {out, err});
    }
    ostrem_platform::Result<void> operator()(const cli::Release& c) {
      return seal_release(c, {out, err});
    }
    ostrem_platform::Result<void> operator()(const cli::VerifyRelease& c) {
      return append(verify_release(c), out);
    }
    ostrem_platform::Result<void> operator()(const cli::Inspect& c) {
      return append(inspect(c), out);
    }
  };
  return std::visit(Visitor{out, err}, cmd);
}

}  // namespace ostrem_sign
