// Text helpers of the engine's file readers (calibration tables, "./config.txt"): lines of a
// byte buffer and the number conversions the files use. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace epc {

// Splits text into lines at '\n' (the newline is not part of a line); a last line without a
// newline counts, an empty remainder after the last newline does not.
class LineReader {
  public:
    LineReader(const char *data, size_t len) : rest_(data ? data : "", data ? len : 0) {}
    bool next(std::string_view *line);

  private:
    std::string_view rest_;
};

// Integer as "%i" reads it (decimal, 0x hexadecimal, leading-0 octal, sign), from the start of
// text after blanks; the value is clamped to 32 bits. False when no digit converts.
bool parseInt(std::string_view text, int32_t *value);
// Real as "%lf" reads it; false when nothing converts.
bool parseReal(std::string_view text, double *value);

}  // namespace epc
