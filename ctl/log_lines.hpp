#pragma once
// The lenient readers of event-log lines that learning, the compliance tally and the event
// search share: they take the event (and the record number) of a line and ignore the chain.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::log_lines {

// One log line as the search reads it: `seq` and `event` are required, other members are
// ignored; a checkpoint record does not parse. Nothing but white space after the object.
struct SeqLine {
  uint64_t seq = 0;
  ostrem_proto::EnforcementEvent event;
};
std::optional<SeqLine> parse_seq_line(std::string_view line);

// The event of a log line: an object of which only "event" is taken (missing or repeated
// fails), or a one-element array holding the event. Checkpoint records do not parse.
std::optional<ostrem_proto::EnforcementEvent> parse_event_line(std::string_view line);

// Whether a line is a checkpoint record: {"checkpoint": ...} as its event.
bool is_checkpoint_line(std::string_view line);

// `text` without leading and trailing ASCII white space (space, tab, LF, VT, FF, CR).
std::string_view trim_ascii(std::string_view text);

// Reads the open file from its current offset with the capped line reader, calling `on_line`
// with each line (empty for a line that was cut or is unterminated) and its consumed byte
// count; stops at end of file, when `on_line` returns false, or on a read error (returned).
ostrem_platform::Result<void> for_each_line(
    int fd, const std::function<bool(std::string_view line, size_t consumed)>& on_line);

}  // namespace ostrem_ctl::log_lines
