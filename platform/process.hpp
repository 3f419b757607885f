#pragma once
// Process start hygiene that every program runs first.

namespace ostrem_platform {

// Opens any closed descriptor among 0, 1 and 2 on /dev/null, ignores SIGPIPE (so a write to a
// closed pipe fails as an error) and names the calling thread "main".
void process_start();

}  // namespace ostrem_platform
