/*
 * Walks a byte buffer line by line through views into it, so the buffer must outlive the lines,
 * and converts text to numbers through a bounded, terminated stack copy.
 */
#include "epc_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace epc {

bool LineReader::next(std::string_view *line) {
    if (rest_.empty()) return false;
    const size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
        *line = rest_;
        rest_ = {};
    } else {
        *line = rest_.substr(0, nl);
        // After a final newline this leaves an empty rest, so the next call returns false;
        // "a\n\nb" still yields "a", "" and "b".
        rest_ = rest_.substr(nl + 1);
    }
    return true;
}

namespace {

// Conversions need a terminated copy; numbers are short, so a bounded copy will do.
void terminated(std::string_view text, char (&buf)[128]) {
    size_t skip = 0;
    while (skip < text.size() && (text[skip] == ' ' || text[skip] == '\t' || text[skip] == '\r' ||
                                  text[skip] == '\v' || text[skip] == '\f'))
        ++skip;
    text = text.substr(skip);
    const size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
    text.copy(buf, n);
    buf[n] = '\0';
}

}  // namespace

bool parseInt(std::string_view text, int32_t *value) {
    char buf[128];
    terminated(text, buf);
    char *end = nullptr;
    errno = 0;
    // Base 0 picks the base from the prefix, so "010" gives 8; 5000000000 fits long long and is
    // clamped below to 2147483647.
    const long long v = std::strtoll(buf, &end, 0);
    if (end == buf) return false;
    *value = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
    return true;
}

bool parseReal(std::string_view text, double *value) {
    char buf[128];
    terminated(text, buf);
    char *end = nullptr;
    const double v = std::strtod(buf, &end);
    if (end == buf) return false;
    *value = v;
    return true;
}

}  // namespace epc
