// Command-line helpers of the yvtof tool: the closest known name to a mistyped one, range
// checks that read as sentences, JSON text, and the library's environment set up the way the
// tools want it (log on stderr, camera files in the user's cache folder).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace yvtool {

// The name of names closest to word (edit distance at most 2, or word a prefix of it); empty
// when none is close.
std::string closest_name(const std::string &word, const std::vector<std::string> &names);

// An integer option from lo to hi: "must be from 0 to 255 (got 300)".
CLI::Validator int_range(long long lo, long long hi);
// A whole number of 1 or more: "must be 1 or more (got -3)".
CLI::Validator at_least_one();
// A number above 0: "must be above 0 (got -1.5)".
CLI::Validator above_zero();
// A number of 0 or more: "must be 0 or more (got -1)".
CLI::Validator not_negative();

// Why the library's last failing call on this thread failed, for a message: ": REASON" (the
// library's first error or warning since the last ask, without its function tag), or empty
// when it logged none. forget_library_reason() starts afresh before a call.
std::string library_reason();
void forget_library_reason();

// text as a JSON string literal, quotes included. Control characters are escaped; bytes that
// are not UTF-8 are taken as Latin-1, so the result is always valid JSON.
std::string json_string(const std::string &text);

// The folder where the library keeps a camera's working files when YVTOF_WORK_DIR is not set:
// $XDG_CACHE_HOME/yvtof, or ~/.cache/yvtof. Empty when neither can be had.
std::string default_work_dir();
// Before yvtof_init: the log's console on stderr (YVTOF_LOG_CONSOLE still wins) and, when
// YVTOF_WORK_DIR is unset, the cache folder (created) as the library's working folder.
void prepare_library_environment();
// The working folder in force: YVTOF_WORK_DIR, or the current folder when it is unset.
std::string work_dir_in_force();

}  // namespace yvtool
