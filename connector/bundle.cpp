/*
 * Offers the inbox directory as a bundle source and its spool subdirectory as the place for
 * reports. A fetch turns the kind into a file name, reads that file through the capped reader and
 * decodes the bytes, while reports go to the spool functions.
 */
#include "connector/bundle.hpp"

#include <span>

#include "connector/files.hpp"
#include "connector/spool.hpp"

namespace ostrem_connector {

using ostrem_platform::Error;
using ostrem_platform::fail;

std::string_view bundle_file(DocKind kind) {
  return kind == DocKind::Policy ? "policy.ozb" : "update.ozb";
}

Result<std::optional<SignedDocument>> LocalConnector::fetch_bundle(DocKind kind) const {
  const auto path = bundle_path(kind);
  auto bytes = read_regular_capped(path, INBOX_CAP);
  if (!bytes) return fail(std::move(bytes.error()));
  // An absent file is success with an empty optional, so callers can tell it from a failed read.
  if (!*bytes) return std::optional<SignedDocument>();
  const auto& b = **bytes;
  auto env = ostrem_core::signed_doc::decode_payload<SignedDocument>(
      std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  // The path goes outermost, so a bad bundle gives two messages: the file, then the decoder's
  // reason.
  if (!env) return fail(Error(env.error().display()).context("decode " + path.string()));
  return std::optional<SignedDocument>(std::move(*env));
}

Result<ReportWriter> LocalConnector::open_report(std::string_view host_id, int64_t sent_at) const {
  return ReportWriter::open(dir / "spool", host_id, sent_at);
}

Result<void> LocalConnector::spool_report(const ostrem_proto::ReportBatch& batch) const {
  const std::string text = ostrem_proto::to_indented_json(batch);
  auto name = spool_bytes(dir / "spool", batch.host_id, batch.sent_at, text);
  if (!name) return fail(std::move(name.error()));
  return {};
}

}  // namespace ostrem_connector
