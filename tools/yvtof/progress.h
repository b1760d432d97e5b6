// Progress of a transfer or a capture on standard error: a bar redrawn in place on a terminal,
// otherwise one line at every tenth of the way (logs and pipes get ten lines, not a hundred
// carriage returns).
//
// Threads: one owner; the transfer's progress callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>

namespace yvtool {

class Progress {
  public:
    // what: the leading word ("read", "write", "capture"); unit: of the counts ("bytes",
    // "frames"); tty: whether standard error is a terminal (asked of the process when not
    // given).
    Progress(std::string what, std::string unit);
    Progress(std::string what, std::string unit, bool tty);

    // done of total (bytes or frames); detail is appended to the line (fps, drops).
    void update(uint64_t done, uint64_t total, const std::string &detail = "");
    // Ends a bar left open on the terminal with a newline.
    void finish();
    bool started() const { return shown_pct_ >= 0; }

  private:
    std::string what_, unit_;
    bool tty_;
    int shown_pct_ = -1;  // percentage last drawn (terminal) or printed (line)
    bool open_line_ = false;
};

}  // namespace yvtool
