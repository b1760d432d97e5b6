// Command-line helpers of the yvtof tool. See cli_support.h.
#include "cli_support.h"

#include <unistd.h>
#include <yvtof.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace yvtool {
namespace {

// Levenshtein distance kept in one row of the table. diag holds the upper-left value that the
// previous write to row[j] would otherwise have lost. Swapped letters cost two: "lsit" to "list"
// gives 2.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The option's value as a number, or false when it is not one (CLI11 reports that itself).
bool as_number(const std::string &text, long double *value) {
    std::istringstream in(text);
    in >> *value;
    // The whole text must be used up: "12" reaches the end, while "12mm" stops early and gives
    // false.
    return !in.fail() && in.eof();
}

CLI::Validator bound(const std::string &description, long double lo, long double hi, bool lo_open,
                     bool whole, const std::string &phrase) {
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            long double v = 0;
            if (!as_number(text, &v)) return {};  // the type conversion names it
            const bool low = lo_open ? !(v > lo) : !(v >= lo);
            // Both limits are tested before the cast, so only a value within them is converted to
            // long long; at_least_one stops at 1e18 for that reason. With whole set, 2.5 becomes
            // 2, differs and is refused.
            if (low || v > hi || (whole && v != static_cast<long long>(v)))
                return "must be " + phrase + " (got " + text + ")";
            return {};
        },
        description);
}

}  // namespace

std::string closest_name(const std::string &word, const std::vector<std::string> &names) {
    std::string best;
    // Starting at 3 admits distances 0 to 2 only, and the strict comparison below keeps the
    // earlier name on a tie. A prefix returns at once, so "cap" finds "capture" although their
    // distance is 4.
    size_t best_distance = 3;
    for (const std::string &name : names) {
        if (!word.empty() && name.rfind(word, 0) == 0) return name;
        const size_t d = edit_distance(word, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

CLI::Validator int_range(long long lo, long long hi) {
    return bound(std::to_string(lo) + ".." + std::to_string(hi), lo, hi, false, true,
                 "from " + std::to_string(lo) + " to " + std::to_string(hi));
}

CLI::Validator at_least_one() {
    return bound("1 or more", 1, 1e18L, false, true, "1 or more");
}

CLI::Validator above_zero() {
    return bound("above 0", 0, 1e300L, true, false, "above 0");
}

CLI::Validator not_negative() {
    return bound("0 or more", 0, 1e300L, false, false, "0 or more");
}

std::string library_reason() {
    char buf[1024];
    const int n = yvtof_last_error(buf, int(sizeof buf));
    if (n <= 0) return {};
    // The text is reduced to its message: "[open] no access" with a line end becomes ": no
    // access", ready to be put straight after a sentence. A text of blanks alone gives an empty
    // result.
    std::string text(buf);
    // "[function] message": the function is the library's business.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return ": " + text.substr(first);
}

void forget_library_reason() {
    yvtof_last_error(nullptr, 0);
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    // The longest result is six characters and the terminator, as the codes passed in are single
    // bytes.
    auto escape_code = [&out](unsigned code) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", code);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            escape_code(c);
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // A whole UTF-8 sequence is kept; any other byte stands for its Latin-1 character.
        const size_t len = (c & 0xE0) == 0xC0   ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 0;
        bool whole = len > 0 && i + len <= text.size() && c >= 0xC2 && c <= 0xF4;
        for (size_t k = 1; whole && k < len; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole) {
            out.append(text, i, len);
            // The loop's own ++i steps over the last byte of the sequence.
            i += len - 1;
        } else {
            escape_code(c);
        }
    }
    return out + "\"";
}

std::string default_work_dir() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    // The XDG rule: a relative value is to be ignored.
    if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/yvtof";
    // HOME is held to the same rule of an absolute path. With neither usable, the empty result
    // makes prepare_library_environment leave the working folder alone.
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/yvtof";
    return {};
}

void prepare_library_environment() {
    // Standard output carries the commands' results, JSON among them, so log lines must not mix
    // with it.
    yvtof_log_console(YVTOF_LOG_STDERR);
    const char *set = std::getenv("YVTOF_WORK_DIR");
    // A value the user has set is kept. An empty one counts as unset, which is why the setenv at
    // the end is told to overwrite.
    if (set != nullptr && set[0] != '\0') return;
    const std::string dir = default_work_dir();
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // Not fatal: the variable stays as it was, and work_dir_in_force then answers with the
        // current folder.
        std::fprintf(stderr, "yvtof: cannot make the cache folder %s: %s\n", dir.c_str(),
                     ec.message().c_str());
        return;
    }
    ::setenv("YVTOF_WORK_DIR", dir.c_str(), 1);
}

std::string work_dir_in_force() {
    const char *set = std::getenv("YVTOF_WORK_DIR");
    if (set != nullptr && set[0] != '\0') return set;
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

}  // namespace yvtool
