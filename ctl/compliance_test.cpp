// The compliance tally, the controls, the Markdown cells and the three output forms.

#include "ctl/compliance.hpp"

#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctl/log_lines.hpp"
#include "ctl/status.hpp"
#include "log/test_support.hpp"

namespace ostrem_ctl::compliance {
namespace {

namespace fs = std::filesystem;
using ostrem_log::testing::ChainBuilder;
using ostrem_log::testing::TempDir;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;
using ostrem_proto::Mode;
using ostrem_proto::Reason;
using ostrem_proto::Surface;

// Builds one decision with consistent defaults, so a test spells out only what it varies. The
// default hash is 64 hex digits, the length of a SHA-256 in hex; passing `std::nullopt` makes a
// subject that was never hashed. `enforced` is set apart from `mode`, because a deny under an
// enforce policy that was not enforced is a case of its own in the tally.
EnforcementEvent ev(std::string path, Surface surface, Decision d, Mode mode, bool enforced = false,
                    std::optional<std::string> hash = std::string(64, 'a')) {
  EnforcementEvent e;
  // A placeholder time: `add` in the fixture overwrites it, while a test that cares about the
  // window sets its own.
  e.ts = 100;
  e.surface = surface;
  e.subject.path = std::move(path);
  e.subject.sha256_hex = std::move(hash);
  e.decision = d;
  e.enforced = enforced;
  // The reason follows from the decision, so `by_reason` over events built here is just the split
  // of allows and denies. A rule id goes only with an allow, since a default deny matches no rule.
  e.reason = d == Decision::Deny ? Reason::DefaultDeny : Reason::AllowRule;
  if (d == Decision::Allow) e.rule_id = "r";
  e.mode = mode;
  e.policy_version = 1;
  return e;
}

// The first two arguments are adjacent bools, gone then replaced, so a swapped call still
// compiles. The cause is the text the tally reads for hash timeouts, pool saturation and observer
// gaps.
ostrem_proto::ImageEvidence image(bool gone, bool replaced, std::optional<std::string> cause) {
  ostrem_proto::ImageEvidence i;
  i.gone = gone;
  i.replaced = replaced;
  i.unidentified = std::move(cause);
  return i;
}

EnforcementEvent with_image(EnforcementEvent e, ostrem_proto::ImageEvidence img) {
  e.image = std::move(img);
  return e;
}

// The fixture log: every line kind the tally tells apart, with known counts.
std::vector<std::string> fixture_lines() {
  // One builder makes all the chained lines, so their order here is the order of the chain.
  // Adding, removing or changing a line shifts the exact counts asserted in the tally, controls,
  // text, JSON and Markdown tests, which all draw on this list.
  ChainBuilder chain;
  std::vector<std::string> lines;
  auto add = [&](EnforcementEvent e, int64_t ts) {
    // Each event gets its own time, rising from 10, so the first and last decision can be told
    // from the window alone.
    e.ts = ts;
    lines.push_back(chain.next(e));
  };
  add(ev("/usr/bin/ls", Surface::Exec, Decision::Allow, Mode::Audit), 10);
  // Denied with no hash and no image evidence: it counts as an unidentified deny, but under
  // neither hash timeout nor pool saturation.
  add(ev("/opt/x/tool", Surface::Exec, Decision::Deny, Mode::Audit, false, std::nullopt), 11);
  add(ev("/opt/x/run", Surface::Exec, Decision::Deny, Mode::Enforce), 12);         // would block
  add(ev("/opt/x/run2", Surface::Exec, Decision::Deny, Mode::Enforce, true), 13);  // enforced
  // A backslash path with an upper-case extension, and `.PY` below, check that the file kind is
  // found whatever the case and path style.
  add(ev("C:\\Lib\\A.DLL", Surface::Write, Decision::Allow, Mode::Audit), 14);
  add(ev("/srv/job.PY", Surface::Write, Decision::Deny, Mode::Observe), 15);
  // A write to a file that is neither library nor script: it is counted as a write but raises none
  // of the touched counters.
  add(ev("/srv/notes.txt", Surface::Write, Decision::Allow, Mode::Observe), 16);
  // An event on both surfaces counts as a decision and as a touched script, yet falls in neither
  // the exec nor the write counters.
  add(ev("/srv/both.sh", Surface::Both, Decision::Allow, Mode::Observe), 17);
  add(with_image(ev("/opt/gone", Surface::Exec, Decision::Deny, Mode::Audit, false, std::nullopt),
                 image(true, false, std::nullopt)),
      18);
  add(with_image(ev("/opt/repl", Surface::Exec, Decision::Allow, Mode::Audit),
                 image(false, true, std::nullopt)),
      19);
  add(with_image(
          ev("<unresolved>", Surface::Exec, Decision::Deny, Mode::Audit, false, std::nullopt),
          image(false, false, "hash_timeout")),
      20);
  add(with_image(ev("/opt/sat", Surface::Exec, Decision::Deny, Mode::Audit, false, std::nullopt),
                 image(false, false, "hash_saturated")),
      21);
  // A bracketed name that stands for no file on disk. It is an exec deny, but is kept out of the
  // executables and the unidentified denies and counted as a pseudo-process tag.
  add(ev("<kernel_task>", Surface::Exec, Decision::Deny, Mode::Audit, false, std::nullopt), 22);
  // An observer notice reporting lost launches: not a decision.
  add(with_image(ev("<observer>eslogger", Surface::Exec, Decision::Allow, Mode::Audit, false,
                    std::nullopt),
                 image(false, false, "observer_gap:lost=3,bad=x,more=2")),
      23);
  // A checkpoint record, an undecodable line, an empty line.
  lines.push_back(chain.next(ostrem_log::checkpoint_event_json({5, std::string(64, '0'), 9})));
  // Well-formed JSON whose event has no known shape, written by hand and not through the chain.
  // That is enough here, because the tally only decodes lines and checks no hashes.
  lines.push_back("{\"seq\":99,\"event\":{\"novel\":true}}\n");
  // Trimming leaves this line empty, and an empty line counts nowhere, not even as undecodable.
  lines.push_back("   \n");
  return lines;
}

Summary tally_fixture() {
  Summary s;
  // `tally_line` expects a trimmed line, and the fixture lines still carry their newline, so the
  // trim here stands in for what the segment reader does.
  for (const auto& l : fixture_lines()) tally_line(s, log_lines::trim_ascii(l));
  return s;
}

TEST(Compliance, TallyOfTheFixtureLog) {
  const Summary s = tally_fixture();
  // The fixture has 17 lines: 13 decisions, the observer notice, a checkpoint, an undecodable line
  // and an empty one. Only the decisions count as events.
  EXPECT_EQ(s.events, 13u);
  EXPECT_EQ(s.first_ts, 10);
  // The observer notice at 23 does not widen the window, which ends with the last decision at 22.
  EXPECT_EQ(s.last_ts, 22);
  // The four exec and write counters add up to 2 + 7 + 2 + 1 = 12, one short of the 13 events; the
  // missing one is the event on both surfaces.
  EXPECT_EQ(s.exec_allow, 2u);
  EXPECT_EQ(s.exec_deny, 7u);
  EXPECT_EQ(s.write_allow, 2u);
  EXPECT_EQ(s.write_deny, 1u);
  EXPECT_EQ(s.enforced_blocks, 1u);
  // The 8 denies split three ways without overlap: 1 enforced, 1 under an enforce policy but not
  // enforced, and 6 under audit or observe. The write deny of `job.PY` is among those 6, so this
  // split is not limited to executions.
  EXPECT_EQ(s.would_block, 1u);
  EXPECT_EQ(s.observe_denies, 6u);
  EXPECT_EQ(s.by_reason, (std::map<std::string, uint64_t>{{"allow_rule", 5}, {"default_deny", 8}}));
  EXPECT_EQ(s.modes,
            (std::map<std::string, uint64_t>{{"audit", 8}, {"enforce", 2}, {"observe", 3}}));
  // Of the 9 exec events, 8 count as executables and the pseudo-process tag does not. The library
  // and the two scripts come from the other surfaces, and `notes.txt` appears in none of the
  // three.
  EXPECT_EQ(s.touched_executables, 8u);
  EXPECT_EQ(s.touched_libraries, 1u);
  EXPECT_EQ(s.touched_scripts, 2u);
  // Eight decisions carry a hash, but the one whose image was replaced is not counted as
  // identified, which leaves 7.
  EXPECT_EQ(s.identified, 7u);
  EXPECT_EQ(s.image_gone, 1u);
  EXPECT_EQ(s.image_replaced, 1u);
  // Five exec denies have no hash. The gone image and the pseudo-process tag have counters of
  // their own, so 3 remain: the plain one, the timeout and the saturated pool. The next two
  // counters are thus parts of this 3, not additions to it.
  EXPECT_EQ(s.unidentified_denies, 3u);
  EXPECT_EQ(s.hash_timeout, 1u);
  EXPECT_EQ(s.hash_saturated, 1u);
  EXPECT_EQ(s.pseudo_tags, 1u);
  EXPECT_EQ(s.undecodable, 1u);
  // The sum of the numeric parts of the notice, `lost=3` and `more=2`; the part `bad=x` is passed
  // over without spoiling the rest.
  EXPECT_EQ(s.observer_gaps, 5u);
}

TEST(Compliance, TallyReadsASegmentFileAndToleratesATornTail) {
  TempDir dir;
  std::string text;
  // Every line brings its own newline, so the torn text appended afterwards starts a line of its
  // own and cannot damage the last whole record.
  for (const auto& l : fixture_lines()) text += l;
  text += "{\"seq\":100,\"prev\":";  // torn
  ostrem_log::testing::write_file(dir / "events.log", text);
  Summary s;
  tally_segment(s, dir / "events.log");
  EXPECT_EQ(s.events, 13u);
  EXPECT_EQ(s.undecodable, 1u);  // the torn line is emptied by the line reader: not counted
  // A fresh summary, so that a zero shows the missing file added nothing, with no counts left from
  // the reading above.
  Summary none;
  tally_segment(none, dir / "missing.log");
  EXPECT_EQ(none.events, 0u);
}

TEST(Compliance, Cells) {
  EXPECT_EQ(cell(nullptr), "\u2013");
  EXPECT_EQ(cell("a|b*c"), "a\\|b\\*c");
  // Parentheses stay as they are: with both square brackets escaped there is no link text left for
  // them to complete.
  EXPECT_EQ(cell("[x](y) <b> `c` \\"), "\\[x\\](y) \\<b\\> \\`c\\` \\\\");
  // A raw newline would end the table row, so sanitising turns it into the replacement character
  // and the cell stays on one line.
  EXPECT_EQ(cell("line\nbreak"), "line\ufffdbreak");
  EXPECT_EQ(cell(""), "");
  EXPECT_EQ(cell(true), "true");
  EXPECT_EQ(cell(42), "42");
  EXPECT_EQ(cell(Json::parse("{\"a\":1}")), "{\"a\":1}");
  // Zero is a real time here, not a sign for "unset"; only a value that is not a fitting integer
  // gives the dash. Negative seconds count back from the epoch.
  EXPECT_EQ(date_cell(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(date_cell(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(date_cell(nullptr), "\u2013");
  EXPECT_EQ(date_cell("5"), "\u2013");
  // 2^63 is one more than the largest signed 64-bit value, so it must give the dash and not wrap
  // round to a negative date.
  EXPECT_EQ(date_cell(Json(uint64_t{1} << 63)), "\u2013");
}

// A posture under which all five controls can be met. `enforcing_now` is set by hand, not derived
// from the other fields, so a test that changes one of them must also set this flag if it wants
// the two to agree.
Posture enforcing_posture() {
  Posture p;
  p.evidence_integrity = "verified";
  p.policy_present = true;
  p.policy_signature_verified = true;
  p.policy_mode = "enforce";
  p.policy_default_deny = true;
  p.platform = "macos";
  p.signer = "0011223344556677";
  p.enforcing_now = true;
  return p;
}

TEST(Compliance, Controls) {
  Summary s = tally_fixture();
  auto met = [](const std::vector<Control>& cs) {
    std::vector<bool> out;
    for (const auto& c : cs) out.push_back(c.met);
    return out;
  };
  Posture on = enforcing_posture();
  // The fixture tally has events of every kind the controls ask for, so from here on each unmet
  // control is due to the one posture field that was changed.
  EXPECT_THAT(met(controls(on, s)), ::testing::ElementsAre(true, true, true, true, true));
  Posture off = on;
  // Turning off this single flag fails all five controls, although the policy, its signature and
  // the log are still good.
  off.enforcing_now = false;
  EXPECT_THAT(met(controls(off, s)), ::testing::ElementsAre(false, false, false, false, false));
  Posture unverified = on;
  // Only the logging control depends on the integrity of the log. The others stay met, and the
  // evidence text of the first one names the integrity, so a reader still sees it.
  unverified.evidence_integrity = "tampered";
  EXPECT_THAT(met(controls(unverified, s)), ::testing::ElementsAre(true, false, true, true, true));
  // Copied from `off`, so the log is still verified and nothing is enforced; the platform alone
  // adds the remark about the Windows agent to the evidence.
  Posture windows = off;
  windows.platform = "windows";
  const auto cs = controls(windows, s);
  EXPECT_EQ(
      cs[0].evidence,
      "enforcing now: false; integrity: verified; enforce-mode events: 2, enforced blocks: 1, "
      "would block (not enforced): 1 in enforce mode, 6 in observe/audit; Windows agent "
      "observes only (ETW): enforcement is WDAC, not evidenced by this log");
  EXPECT_EQ(cs[1].title,
            "Essential Eight \u2013 Application Control: blocked executions are logged");
  // With no decisions only the first control holds, since it rests on the live posture. The
  // logging and the three allowlist controls each need events to show, even on a host that
  // enforces.
  Summary empty;
  EXPECT_THAT(met(controls(on, empty)), ::testing::ElementsAre(true, false, false, false, false));
}

// A status record as the `status` side would give it. The data directory holds `|` and `*` on
// purpose, to show that the text form prints them raw and the Markdown form escapes them. The
// base, seq 5 pruned at 9, has to match the one in `fixture_evidence`, because the forms draw on
// both the record and the summary.
Json fixture_status(bool with_policy) {
  Json st =
      Json::parse(R"({"data_dir":"/data/h|1*","initialized":true,"platform":"macos","arch":null,
    "observer":null,"data_dir_error":null,"policy":null,"policy_error":null,"trust_anchors":1,
    "anchors":[],"log":{"present":true,"records":15,"integrity":"ok","error":null,"last_event":null,
    "base":{"seq":5,"pruned_at":9}},"anti_rollback":{"policy_floor":3,"signer_floors":[],
    "time_floor":0,"log_high_water":15}})");
  if (with_policy) {
    st["policy"] = Json::parse(R"({"policy_id":"corp [main] <x>","version":3,"mode":"enforce",
      "rules":12,"issued_at":1700000000,"not_after":null,"expired":false,"default_deny":true,
      "signature_verified":true,"verify_error":null,"signer":"0011223344556677",
      "sha256":"ab","anchors":"host","anchor_mismatch":null})");
  }
  return st;
}

Evidence fixture_evidence() {
  Evidence e;
  e.posture = enforcing_posture();
  // Findings are reported but do not enter the controls: all five are still met in the forms
  // below.
  e.posture.trust_findings = {"anchor_mismatch", "data_dir_symlink"};
  e.summary = tally_fixture();
  e.summary.base = Base{5, 9};
  // Computed last, from the finished posture and summary. The controls are a snapshot, so a later
  // change to either would leave them stale.
  e.controls = controls(e.posture, e.summary);
  return e;
}

TEST(Compliance, TextForm) {
  // The whole text is compared, so any change of wording, spacing or order shows up here. The
  // policy line and the directory come from the status record, the counts and the retention line
  // from the summary.
  EXPECT_EQ(
      render_text(fixture_evidence(), fixture_status(true)),
      "Ostrem compliance evidence \u2013 /data/h|1*\n"
      "posture: enforcing_now=true  evidence_integrity=verified  policy_mode=enforce  "
      "default_deny=true  signed=true  expired=false  platform=macos\n"
      "policy: corp [main] <x> v3  sha256 ab  signer 0011223344556677 (host anchors)\n"
      "trust findings: anchor_mismatch, data_dir_symlink\n"
      "events 13  window 10..22\n"
      "retention: records before seq 5 pruned at 1970-01-01 00:00:09 UTC; the window covers "
      "the retained records only\n"
      "exec:  allow 2 / deny 7   write: allow 2 / deny 1\n"
      "enforced blocks: 1  would block (not enforced): 1 in enforce mode, 6 in observe/audit\n"
      "identity: hashed 7  image gone 1  image replaced 1  unidentified denies 3 (hash timeout "
      "1, pool saturated 1)  pseudo-process tags 1\n"
      "undecodable records: 1 (written by a newer agent? not tallied)\n"
      "unrecorded launches: 5 (the macOS observer lost them; no verdict exists)\n"
      "modes: audit=8 enforce=2 observe=3\n"
      "deny reasons: allow_rule=5 default_deny=8\n"
      "\n"
      "control mapping (evidence-based):\n"
      "  [MET] E8-AC \u2013 Essential Eight \u2013 Application Control: default-deny execution\n"
      "        enforcing now: true; integrity: verified; enforce-mode events: 2, enforced "
      "blocks: 1, would block (not enforced): 1 in enforce mode, 6 in observe/audit\n"
      "  [MET] E8-AC-LOG \u2013 Essential Eight \u2013 Application Control: blocked "
      "executions are logged\n"
      "        13 hash-chained log records, integrity: verified\n"
      "  [MET] CIS-2.5 \u2013 CIS v8 2.5 \u2013 Allowlist authorized software (executables)\n"
      "        executable decisions: 8; all decisions: 7 hashed, 3 unidentified exec denies, 1 "
      "image gone\n"
      "  [MET] CIS-2.6 \u2013 CIS v8 2.6 \u2013 Allowlist authorized libraries\n"
      "        library (.dll/.so/.dylib) decisions: 1\n"
      "  [MET] CIS-2.7 \u2013 CIS v8 2.7 \u2013 Allowlist authorized scripts\n"
      "        script decisions: 2\n");
  // A default posture and an empty summary: the unset platform reads `unknown`, the window is
  // 0..0, and unmet controls show a dash in place of `MET`.
  Evidence none;
  none.controls = controls(none.posture, none.summary);
  const std::string text = render_text(none, fixture_status(false));
  EXPECT_THAT(text, ::testing::HasSubstr("platform=unknown\nevents 0  window 0..0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  [ \u2013 ] E8-AC \u2013 Essential Eight"));
}

TEST(Compliance, JsonForm) {
  Evidence e = fixture_evidence();
  const Json j = render_json(e, fixture_status(false), 1234);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is part of the form. This holds only while `Json` keeps insertion order;
  // a sorted object would put `controls` first.
  EXPECT_THAT(keys, ::testing::ElementsAre("generated_at", "tool", "status", "posture", "summary",
                                           "controls"));
  EXPECT_EQ(j["tool"], "ostrem-ctl 0.0.2");
  // Unset optionals appear as null and are not left out, so a consumer finds the same keys
  // whatever the state of the host.
  EXPECT_EQ(
      j["posture"].dump(),
      "{\"evidence_integrity\":\"verified\",\"policy_present\":true,"
      "\"policy_signature_verified\":true,\"policy_mode\":\"enforce\","
      "\"policy_default_deny\":true,\"policy_expired\":false,\"platform\":\"macos\","
      "\"anchors\":\"host\",\"signer\":\"0011223344556677\",\"trust_findings\":["
      "\"anchor_mismatch\",\"data_dir_symlink\"],\"policy_error\":null,\"enforcing_now\":true}");
  EXPECT_EQ(j["summary"].dump(),
            "{\"events\":13,\"first_ts\":10,\"last_ts\":22,\"exec_allow\":2,\"exec_deny\":7,"
            "\"write_allow\":2,\"write_deny\":1,\"enforced_blocks\":1,\"by_reason\":{"
            "\"allow_rule\":5,\"default_deny\":8},\"modes\":{\"audit\":8,\"enforce\":2,"
            "\"observe\":3},\"touched_libraries\":1,\"touched_scripts\":2,"
            "\"touched_executables\":8,\"identified\":7,\"image_gone\":1,\"image_replaced\":1,"
            "\"unidentified_denies\":3,\"hash_timeout\":1,\"hash_saturated\":1,\"would_block\":1,"
            "\"observe_denies\":6,\"pseudo_tags\":1,\"undecodable\":1,\"observer_gaps\":5,"
            "\"base\":{\"seq\":5,\"pruned_at\":9}}");
  EXPECT_EQ(j["controls"][2].dump(),
            "{\"id\":\"CIS-2.5\",\"title\":\"CIS v8 2.5 \u2013 Allowlist authorized software "
            "(executables)\",\"met\":true,\"evidence\":\"executable decisions: 8; all decisions: 7 "
            "hashed, 3 unidentified exec denies, 1 image gone\"}");
}

TEST(Compliance, MarkdownForm) {
  // `anchors_given` is false here, which yields the remark that the signature check is
  // self-vouched. The time 1700000100 is 22:15:00, 100 seconds after the policy's `issued_at`.
  // Records are numbered from 0, so a base at seq 5 means that 5 records, 0 to 4, were pruned.
  EXPECT_EQ(
      render_markdown(fixture_evidence(), fixture_status(true), 1700000100, false),
      "# Ostrem compliance evidence \u2013 /data/h\\|1\\*\n\n"
      "Generated 2023-11-14 22:15:00 UTC by ostrem-ctl 0.0.2 from the data directory's "
      "hash-chained event log and applied policy.\n\n"
      "## Verdict\n\n"
      "**Enforcing now: yes.** Evidence integrity: verified. Policy signature verified against "
      "the host's own `trust/` directory (no `--anchors` given: self-vouched). Controls met: 5 "
      "of 5.\n\n"
      "Retention pruned the 5 record(s) before seq 5 on 1970-01-01 00:00:09 UTC: the evidence "
      "below covers only the records since.\n\n"
      "**1 deny decision(s) under an enforce-mode policy were not enforced** (observe-only "
      "agent?): the log shows no block for them.\n\n"
      "Trust findings: `anchor_mismatch`, `data_dir_symlink`\n\n"
      "## Event log verification\n\n"
      "| Check | Result |\n|---|---|\n"
      "| Integrity | ok |\n| Records verified | 15 |\n| Pruned before seq | 5 |\n"
      "| High-water count | 15 |\n| Error | \u2013 |\n\n"
      "## Applied policy\n\n"
      "| Field | Value |\n|---|---|\n"
      "| Policy id | corp \\[main\\] \\<x\\> |\n| Version | 3 |\n| Mode | enforce |\n"
      "| Default deny | true |\n| Rules | 12 |\n| Issued | 2023-11-14 22:13:20 UTC |\n"
      "| Valid until | \u2013 |\n| Expired | false |\n| Bundle SHA-256 | ab |\n"
      "| Signer key id | 0011223344556677 |\n| Signature verified | true |\n"
      "| Policy floor (anti-rollback) | 3 |\n\n"
      "## Controls\n\n"
      "| Control | Title | Met | Evidence |\n|---|---|---|---|\n"
      "| E8-AC | Essential Eight \u2013 Application Control: default-deny execution | **MET** | "
      "enforcing now: true; integrity: verified; enforce-mode events: 2, enforced blocks: 1, "
      "would block (not enforced): 1 in enforce mode, 6 in observe/audit |\n"
      "| E8-AC-LOG | Essential Eight \u2013 Application Control: blocked executions are logged "
      "| **MET** | 13 hash-chained log records, integrity: verified |\n"
      "| CIS-2.5 | CIS v8 2.5 \u2013 Allowlist authorized software (executables) | **MET** | "
      "executable decisions: 8; all decisions: 7 hashed, 3 unidentified exec denies, 1 image "
      "gone |\n"
      "| CIS-2.6 | CIS v8 2.6 \u2013 Allowlist authorized libraries | **MET** | library "
      "(.dll/.so/.dylib) decisions: 1 |\n"
      "| CIS-2.7 | CIS v8 2.7 \u2013 Allowlist authorized scripts | **MET** | script decisions: "
      "2 |\n\n"
      "## Activity\n\n"
      "| Metric | Count |\n|---|---|\n"
      "| Decisions | 13 |\n| Exec allowed | 2 |\n| Exec denied | 7 |\n| Enforced blocks | 1 |\n"
      "| Would block, enforce mode (not enforced) | 1 |\n"
      "| Would block, observe/audit mode | 6 |\n| Hash-identified | 7 |\n"
      "| Unidentified exec denies | 3 |\n| Undecodable records (newer agent?) | 1 |\n\n"
      "Window: 1970-01-01 00:00:10 UTC \u2013 1970-01-01 00:00:22 UTC.\n");
  Evidence none;
  // An integrity other than "verified" must put the warning about unverified records ahead of the
  // counts, even when those are all zero.
  none.posture.evidence_integrity = "tampered";
  none.controls = controls(none.posture, none.summary);
  const std::string md = render_markdown(none, fixture_status(false), 0, true);
  EXPECT_THAT(md, ::testing::HasSubstr("Evidence integrity: tampered. No applied policy. Controls "
                                       "met: 0 of 5.\n\nThe event log did not verify: the counts "
                                       "below are tallied from unverified records.\n\n"));
  EXPECT_THAT(md,
              ::testing::HasSubstr("## Applied policy\n\nNo applied policy found.\n\n## Controls"));
  EXPECT_THAT(md, ::testing::EndsWith("\n\nWindow: no decisions logged.\n"));
}

// The Markdown through a real renderer: cells holding '|', '*', '[' and '<' keep every row at
// its column count and add no markup.
TEST(Compliance, MarkdownKeepsItsTablesInARealRenderer) {
  if (::access("/usr/bin/cmark-gfm", X_OK) != 0) GTEST_SKIP() << "cmark-gfm is not installed";
  TempDir dir;
  Json status = fixture_status(true);
  status["data_dir"] = "/d|x";
  // Each of these values would break a row or add markup if written raw: extra pipes make extra
  // columns, and a newline, as in the error below, ends the row early.
  status["policy"]["policy_id"] = "a|b*c*[d](e)<script>x</script>|`f`\\|";
  status["policy"]["sha256"] = "| | |";
  status["log"]["error"] = "**bold** [link](http://x) <i>i</i> | pipe\nnext";
  const std::string md = render_markdown(fixture_evidence(), status, 0, true);
  ostrem_log::testing::write_file(dir / "e.md", md);
  // Checks the rendered HTML: none of the injected markup may survive, and within each table all
  // rows must have the same number of cells. It looks for `<strong>bold` and not just `<strong>`,
  // because the report uses bold text of its own. The last line prints the number of tables.
  const std::string script = R"(import re, subprocess, sys
html = subprocess.run(['/usr/bin/cmark-gfm', '-e', 'table', sys.argv[1]], check=True,
                      capture_output=True, text=True).stdout
assert '<script>' not in html and '<strong>bold' not in html and '<a href' not in html, html
assert '<i>' not in html and '<em>' not in html, html
for table in re.findall(r'<table>(.*?)</table>', html, re.S):
    rows = re.findall(r'<tr>(.*?)</tr>', table, re.S)
    counts = {len(re.findall(r'<t[hd][ >]', r)) for r in rows}
    assert len(counts) == 1, (counts, table)
print(len(re.findall(r'<table>', html)))
)";
  ostrem_log::testing::write_file(dir / "check.py", script);
  // Both output streams go to the file, so a failed assertion in the script can be shown in the
  // message of the check on `rc`.
  const std::string cmd = "/usr/bin/python3 " + (dir / "check.py").string() + " " +
                          (dir / "e.md").string() + " > " + (dir / "out").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << ostrem_log::testing::read_file(dir / "out");
  // The four tables are log verification, applied policy, controls and activity. A table broken so
  // badly that the renderer no longer sees one would pass the row check, but it lowers this count.
  EXPECT_EQ(ostrem_log::testing::read_file(dir / "out"), "4\n");
}

// Archives at or below the base checkpoint (an interrupted prune's leftovers) are not tallied:
// the evidence covers the retained, verified records only.
TEST(Compliance, EvidenceLeavesOutPrunedLeftovers) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  ChainBuilder chain;
  std::string pruned;
  for (int64_t ts = 0; ts < 10; ++ts) {
    // `ts` only counts the rounds here; the events keep the default time of 100. The ten records
    // take seq 0 to 9.
    pruned += chain.next(ev("/opt/pruned", Surface::Exec, Decision::Deny, Mode::Audit));
  }
  // The head has to be taken now, after the tenth record and before the next: it is the hash that
  // the first retained record, seq 10, links to.
  const ostrem_log::Checkpoint base{10, ostrem_log::hex_lower(chain.state().head), 99};
  // The active log opens with the checkpoint record, which takes seq 10 and is not a decision, so
  // only the three allows after it are counted.
  std::string kept = chain.next(ostrem_log::checkpoint_event_json(base));
  for (int64_t ts = 20; ts < 23; ++ts) {
    EnforcementEvent e = ev("/opt/kept", Surface::Exec, Decision::Allow, Mode::Audit);
    e.ts = ts;
    kept += chain.next(e);
  }
  ostrem_log::testing::write_file(*ostrem_log::archive_path(active, 10), pruned);
  ostrem_log::testing::write_file(ostrem_log::base_path(active), ostrem_log::checkpoint_json(base));
  ostrem_log::testing::write_file(active, kept);
  auto e = evidence(dir.path(), status::Trust::host());
  ASSERT_TRUE(e) << e.error().one_line();
  EXPECT_EQ(e->posture.evidence_integrity, "verified");
  // Had the leftover archive been read as well, there would be 13 events, 10 of them denies.
  EXPECT_EQ(e->summary.events, 3u);
  EXPECT_EQ(e->summary.exec_deny, 0u);
  EXPECT_EQ(e->summary.first_ts, 20);
  ASSERT_TRUE(e->summary.base);
  EXPECT_EQ(e->summary.base->seq, 10u);
  EXPECT_FALSE(e->posture.policy_present);
  EXPECT_EQ(e->posture.policy_mode, "none");

  // With no segment, no base file and no recorded count there is nothing to give evidence of, so
  // the call fails with a message that names the expected log and the next step.
  TempDir empty;
  auto none = evidence(empty.path(), status::Trust::host());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no event log at " + (empty.path() / "events.log").string() +
                                        " \u2013 run the enforcer first");
}

// Every segment gone and no high-water count (no state file, or a reset one): the base file
// still proves records existed, so the evidence is reported as truncated, not refused.
TEST(Compliance, BaseWithEverySegmentGoneIsTruncatedEvidence) {
  for (bool reset_state : {false, true}) {
    TempDir dir;
    ostrem_log::testing::write_file(
        ostrem_log::base_path(dir / "events.log"),
        ostrem_log::checkpoint_json({40, std::string(64, 'a'), 1700000000}));
    if (reset_state) {
      fs::create_directory(dir / "state");
      // A recorded count of 0 would on its own mean that no log ever existed; the base file has to
      // outweigh it.
      ostrem_log::testing::write_file(dir / "state" / "replay.json", R"({"log_hwm":0})");
    }
    auto e = evidence(dir.path(), status::Trust::host());
    ASSERT_TRUE(e) << e.error().one_line();
    EXPECT_EQ(e->posture.evidence_integrity, "truncated") << reset_state;
    EXPECT_EQ(e->summary.events, 0u);
    // The summary names a base only for records it retains, so with no segment left it stays unset
    // although the base file exists.
    EXPECT_FALSE(e->summary.base);
  }
}

// Empty archives hold no record: the tally passes over them unopened as the directory is read,
// so beside hundreds of them (more than a window of the ordered visit holds) the evidence is
// the same and reads the directory no more often than without them.
TEST(Compliance, EmptyArchivesCostTheTallyNoReading) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  ChainBuilder chain;
  std::string sealed, kept;
  for (int i = 0; i < 4; ++i)
    sealed += chain.next(ev("/opt/old", Surface::Exec, Decision::Deny, Mode::Audit));
  for (int i = 0; i < 3; ++i)
    kept += chain.next(ev("/opt/new", Surface::Exec, Decision::Allow, Mode::Audit));
  ostrem_log::testing::write_file(*ostrem_log::archive_path(active, 4), sealed);
  ostrem_log::testing::write_file(active, kept);
  // Returns how many times one call of `evidence` read the directory, as the difference of a
  // running counter. No `Runs` is passed, so the second call cannot profit from tallies kept by
  // the first.
  auto readings = [&](Summary& summary) {
    const uint64_t before = ostrem_log::testing::directory_reads();
    auto e = evidence(dir.path(), status::Trust::host());
    EXPECT_TRUE(e) << e.error().one_line();
    if (e) summary = e->summary;
    return ostrem_log::testing::directory_reads() - before;
  };
  Summary alone, beside;
  // Has to run before the empty archives are written, as it gives the figure to compare with.
  const uint64_t without = readings(alone);
  for (uint64_t n = 100; n < 400; ++n)
    ostrem_log::testing::write_file(*ostrem_log::archive_path(active, n), "");
  // With 300 empty archives added the number of directory reads must stay equal. The 7 events are
  // the 4 sealed and 3 active records, so skipping the empty files loses no real segment.
  EXPECT_EQ(readings(beside), without);
  EXPECT_EQ(beside.events, 7u);
  EXPECT_EQ(beside.exec_deny, alone.exec_deny);
  EXPECT_EQ(beside.exec_allow, alone.exec_allow);
}

}  // namespace
}  // namespace ostrem_ctl::compliance
