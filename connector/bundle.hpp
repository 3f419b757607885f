#pragma once
// The daemon's bundle source: the sealed envelopes offered in the inbox directory. It finds,
// reads and decodes bytes; verification and adoption belong to the reconciliation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "connector/spool.hpp"
#include "core/replay.hpp"
#include "core/signed.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_connector {

using ostrem_core::replay::DocKind;
using ostrem_core::signed_doc::SignedDocument;
using ostrem_platform::Result;

// Read cap of an inbox bundle file (the fetch and the watch pipeline's fingerprint).
inline constexpr uint64_t INBOX_CAP = 4194304;

// "policy.ozb" or "update.ozb".
std::string_view bundle_file(DocKind kind);

// The shape of a bundle source.
class Connector {
 public:
  virtual ~Connector() = default;
  // The envelope on offer for `kind`: nothing when there is no offer, an error when reading
  // or decoding it failed.
  virtual Result<std::optional<SignedDocument>> fetch_bundle(DocKind kind) const = 0;
};

class LocalConnector : public Connector {
 public:
  explicit LocalConnector(std::filesystem::path inbox) : dir(std::move(inbox)) {}

  // `dir` joined with the kind's bundle file.
  std::filesystem::path bundle_path(DocKind kind) const { return dir / bundle_file(kind); }

  // Reads the bundle file (no-follow, regular only, at most INBOX_CAP bytes) and decodes it
  // as an envelope. Errors: the reader's, or "decode {}" over the Malformed value.
  Result<std::optional<SignedDocument>> fetch_bundle(DocKind kind) const override;

  // Writes `batch` as indented JSON into a new file "report-{host}-{sent_at}-{nanos}-{seq}.json"
  // of `dir`/spool, numbered by REPORT_SEQ. The directory is created when missing, refused
  // when it is a symbolic link, set to mode 0700 and written only through a descriptor opened
  // without following a link (see spool.hpp for the errors).
  Result<void> spool_report(const ostrem_proto::ReportBatch& batch) const;
  // The same file written piece by piece (see ReportWriter).
  Result<ReportWriter> open_report(std::string_view host_id, int64_t sent_at) const;

  // The local source sends nothing off the host.
  bool egresses() const { return false; }

  // The bundle directory (the inbox).
  std::filesystem::path dir;
};

}  // namespace ostrem_connector
