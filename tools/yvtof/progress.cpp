// Progress lines and bars of the yvtof tool. See progress.h.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace yvtool {

// Terminal detection looks at standard error, where the progress goes, so redirecting standard
// output keeps the bar.
Progress::Progress(std::string what, std::string unit)
    : Progress(std::move(what), std::move(unit), ::isatty(STDERR_FILENO) == 1) {}

Progress::Progress(std::string what, std::string unit, bool tty)
    : what_(std::move(what)), unit_(std::move(unit)), tty_(tty) {}

void Progress::update(uint64_t done, uint64_t total, const std::string &detail) {
    // A total of zero counts as complete, which also avoids dividing by zero.
    const int pct = total ? int(done * 100 / total) : 100;
    if (tty_) {
        // An unchanged percentage is not redrawn, unless the work is complete or there is a
        // detail, which may have changed.
        if (pct == shown_pct_ && done < total && detail.empty()) return;
        constexpr int kWidth = 40;
        // At 37 %, 37 * 40 / 100 gives 14 marks, and the padding fills the other 26 columns.
        const int filled = pct * kWidth / 100;
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%  %llu / %llu %s%s%s", what_.c_str(), filled,
                     "########################################", kWidth - filled, "", pct,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     unit_.c_str(), detail.empty() ? "" : "  ", detail.c_str());
        open_line_ = done < total;
        if (!open_line_) std::fputc('\n', stderr);
    } else {
        // One line per tenth reached (and the last one), never the same tenth twice.
        const int tenth = pct / 10 * 10;
        // 47 % rounds down to 40 and prints only if 40 was not reached before. Zero is held back
        // until the work is complete.
        if (tenth <= shown_pct_ || (tenth == 0 && done < total)) return;
        std::fprintf(stderr, "%s %3d%%  %llu / %llu %s%s%s\n", what_.c_str(), tenth,
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                     unit_.c_str(), detail.empty() ? "" : "  ", detail.c_str());
        shown_pct_ = tenth;
    }
    if (tty_) shown_pct_ = pct;
    std::fflush(stderr);
}

// Only an unfinished terminal bar leaves the line open, so calling this again or after a completed
// bar prints nothing.
void Progress::finish() {
    if (open_line_) std::fputc('\n', stderr);
    open_line_ = false;
}

}  // namespace yvtool
