/*
 * Exercises the local bundle source against real files in temporary directories: what counts as no
 * offer, what is refused, where the size limit falls, and how a report lands in the spool.
 * Envelopes are built to an exact encoded size, so a size case passes or fails for its length
 * alone. Exact message text is compared, so rewording an error breaks these tests.
 */
#include "connector/bundle.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "connector/spool.hpp"
#include "connector/test_support.hpp"

namespace ostrem_connector {
namespace {

using ostrem_testing::TempDir;
using ostrem_testing::write_file;
namespace sd = ostrem_core::signed_doc;

// An envelope whose encoding is exactly `size` bytes.
std::string envelope_of_size(size_t size) {
  sd::SignedDocument d;
  d.signature.assign(64, 7);
  // Starts 200 bytes short to leave room for the signature and the encoding overhead: 300 gives a
  // first payload of 100. A size under 200 would wrap the unsigned subtraction.
  d.payload.assign(size - 200, 1);
  auto first = sd::encode_payload(d);
  OSTREM_CHECK(first.has_value() && first->size() <= size);
  // The payload's length head keeps its size over this step, so the overhead is fixed.
  d.payload.resize(d.payload.size() + (size - first->size()), 1);
  // The first encoding measured the overhead; by now the payload has grown by exactly the
  // shortfall.
  auto bytes = sd::encode_payload(d);
  OSTREM_CHECK(bytes.has_value() && bytes->size() == size);
  return std::string(bytes->begin(), bytes->end());
}

TEST(LocalConnector, NothingOfferedIsNotAnError) {
  TempDir tmp;
  // An empty inbox and an inbox that does not exist must both read as no offer.
  for (auto dir : {tmp.path(), tmp / "no-such-inbox"}) {
    LocalConnector c(dir);
    for (auto kind : {DocKind::Policy, DocKind::Package}) {
      auto r = c.fetch_bundle(kind);
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_FALSE(r->has_value());
    }
  }
  EXPECT_FALSE(LocalConnector(tmp.path()).egresses());
  EXPECT_EQ(LocalConnector(tmp.path()).bundle_path(DocKind::Package), tmp / "update.ozb");
}

TEST(LocalConnector, Refusals) {
  TempDir tmp;
  LocalConnector c(tmp.path());
  const std::string good = envelope_of_size(300);
  // The link's target is a decodable envelope, so the refusal below can come from the link alone.
  write_file(tmp / "target.ozb", good);

  std::filesystem::create_symlink(tmp / "target.ozb", tmp / "update.ozb");
  auto link = c.fetch_bundle(DocKind::Package);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "open " + (tmp / "update.ozb").string());

  ASSERT_EQ(::mkfifo((tmp / "policy.ozb").c_str(), 0600), 0);
  auto fifo = c.fetch_bundle(DocKind::Policy);  // returns at once, no writer needed
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), (tmp / "policy.ozb").string() + " is not a regular file");
  // The FIFO gives up the name so that the next case can put a regular file there.
  std::filesystem::remove(tmp / "policy.ozb");

  // An existing empty file counts as an offer: it passes the reader with zero bytes and then fails
  // in the decoder, unlike an absent file.
  write_file(tmp / "policy.ozb", "");
  auto empty = c.fetch_bundle(DocKind::Policy);
  ASSERT_FALSE(empty);
  ASSERT_EQ(empty.error().chain().size(), 2u);
  EXPECT_EQ(empty.error().message(), "decode " + (tmp / "policy.ozb").string());
  EXPECT_TRUE(empty.error().chain()[1].starts_with("malformed document: decode: "))
      << empty.error().chain()[1];
}

TEST(LocalConnector, TheInboxCapIsFourMebibytes) {
  TempDir tmp;
  LocalConnector c(tmp.path());
  write_file(tmp / "policy.ozb", envelope_of_size(INBOX_CAP));
  auto exact = c.fetch_bundle(DocKind::Policy);
  ASSERT_TRUE(exact && *exact) << (exact ? "" : exact.error().one_line());
  EXPECT_EQ((*exact)->signature.size(), 64u);

  // One byte more, 4194305, is stopped by the reader, so the error is about the cap and not about
  // decoding.
  write_file(tmp / "policy.ozb", envelope_of_size(INBOX_CAP + 1));
  auto over = c.fetch_bundle(DocKind::Policy);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            (tmp / "policy.ozb").string() + " is over the 4194304-byte cap");
}

}  // namespace
}  // namespace ostrem_connector

namespace ostrem_connector {
namespace {

TEST(LocalConnector, SpoolReportWritesTheBatchAsIndentedJson) {
  ostrem_testing::TempDir inbox;
  ostrem_proto::ReportBatch batch;
  // The spaces and the newline are dropped for the file name, giving web01, but the JSON must keep
  // the host id as it was, which the final comparison checks.
  batch.host_id = " web 01\n";
  batch.agent_version = "0.0.2";
  batch.sent_at = 1750000000;
  batch.active_policy_version = 4;
  LocalConnector c(inbox.path());
  // The counter is shared by the whole process, so the expected numbers are relative to its value
  // here rather than to zero.
  const uint64_t seq = REPORT_SEQ.load();
  ASSERT_TRUE(c.spool_report(batch));
  ASSERT_TRUE(c.spool_report(batch));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(inbox / "spool"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.rfind('-')) < b.substr(b.rfind('-'));
  });
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("report-web01-1750000000-")) << names[0];
  EXPECT_TRUE(names[0].ends_with("-" + std::to_string(seq) + ".json")) << names[0];
  EXPECT_TRUE(names[1].ends_with("-" + std::to_string(seq + 1) + ".json")) << names[1];
  const std::string text = ostrem_testing::read_file(inbox / "spool" / names[0]);
  EXPECT_EQ(text, ostrem_proto::to_indented_json(batch));
  auto back = ostrem_proto::parse_report_batch(text);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, batch);
}

}  // namespace
}  // namespace ostrem_connector
