#pragma once
// What the console's caches key their freshness on: the change stamp of a data directory, the
// label a directory is shown by, and the redaction of a directory's path out of error texts.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/util.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::serve {

// (path, its metadata or none).
using StampListing = std::vector<std::pair<std::filesystem::path, std::optional<util::PathStamp>>>;

// Everything a view's verdict rests on, visited one pair at a time without being collected: the
// log segments of "events.log", its base checkpoint "events.base.json" (present or not), the
// "trust" and "state" directories themselves, then the entries of "state" and of "trust".
// Final symbolic links are not followed; unreadable entries of "state" and "trust" are skipped.
// Fails when the log's directory cannot be listed (a missing one has no segments).
using StampVisit =
    std::function<void(std::string_view path, const std::optional<util::PathStamp>&)>;
ostrem_platform::Result<void> visit_stamped(const std::filesystem::path& dir,
                                            const StampVisit& visit);

// The pairs visit_stamped visits, collected (for tests: the stamp itself never collects them).
StampListing stamp_listing(const std::filesystem::path& dir);

// The change stamp of a directory as the caches keep it: a digest of the set of its pairs, so
// an entry costs the same whatever the directory holds. Stamps are only compared: equal when
// the pairs are the same (each path names one pair, so their order tells nothing more). A
// stamp whose digest could not be made is unknown and equals no stamp, itself included, so
// nothing is answered on its strength.
class Stamp {
 public:
  Stamp() = default;  // unknown
  static Stamp of(const StampListing& listing);
  bool known() const { return known_; }
  friend bool operator==(const Stamp& a, const Stamp& b) {
    return a.known_ && b.known_ && a.digest_ == b.digest_;
  }

 private:
  friend class StampDigest;
  std::array<uint8_t, 32> digest_{};
  bool known_ = false;
};

// The stamp of `dir`, made as its listing is read, in memory that does not grow with the
// number of files. Callers that ask for the same directory together share one reading of it: a
// caller that finds a reading under way takes its stamp (so beside hundreds of thousands of
// files it waits at most one reading; a change made while that reading ran shows from the next
// one). The reading is kept moments for the listing of the views made after it (see
// ostrem_log::take_census), so that they need not read the directory again.
Stamp stamp(const std::filesystem::path& dir);

// A stamp with the time its reading of the directory began.
struct StampReading {
  Stamp stamp;
  std::chrono::steady_clock::time_point began;
};

// The stamp of `dir` as stamp() reads it, with the time its reading began by `clock` (a caller
// that takes a reading under way gets the time its leader's clock gave as it began). What is made
// from the stamp describes the files at the earliest as they were then, so a caller dates it no
// later than that: a change made while the reading ran then shows within the freshness window
// of the change, not of the caller.
StampReading stamp_reading(const std::filesystem::path& dir,
                           const std::function<std::chrono::steady_clock::time_point()>& clock);

// The last component of `dir` (invalid UTF-8 as U+FFFD), or "data" when it has none.
std::string host_label(const std::filesystem::path& dir);

// `text` with `dir` taken out, under every spelling a text may name it by (as given, without
// trailing separators, absolute): "<dir>/" dropped (paths inside become relative), then `dir`
// itself shown as its host label. Only whole occurrences count: one that starts inside a
// longer word, or (for the bare path) runs on into one, is left alone, so a short path such as
// "." never touches the rest of the text.
std::string redact(std::string_view text, const std::filesystem::path& dir);

// When a cached answer may still be given; the defaults are the real values.
struct Freshness {
  std::chrono::milliseconds young{3000};  // answered whatever changed
  std::chrono::milliseconds max{60000};   // answered while the stamp is unchanged
};

// Whether a cached entry may be answered: younger than 3 whole seconds whatever the stamp, or
// younger than 60 with an unchanged stamp (whole seconds against whole-second limits compare as
// the durations do).
bool fresh(const Stamp& cached, std::chrono::steady_clock::time_point made, const Stamp& current,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
           const Freshness& limits = {});

// Test seams: a hook run by every reading of a directory for its stamp, once it was read; a
// hook run for every archive a visit lists, before it is visited, whose false ends the listing
// there as a failed one (as a directory that cannot be read further).
namespace stamp_testing {
void set_listing_hook(std::function<void(const std::filesystem::path& dir)> hook);
void set_archive_hook(std::function<bool(std::string_view path)> hook);
}  // namespace stamp_testing

}  // namespace ostrem_ctl::serve
