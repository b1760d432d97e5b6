// Captures the library log of a test into a file of its own and lets the test look for
// records in it. The console threshold is raised so the test output stays readable.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "yv_log.h"

class LogCapture {
  public:
    explicit LogCapture(unsigned level = 0, const char *name = "capture.log") : path_(name) {
        ::unlink(path_.c_str());
        console_ = yv_log_threshold(YV_LOG_CONSOLE);
        yv_log_enable(YV_LOG_CONSOLE, 5, nullptr);
        yv_log_enable(YV_LOG_FILE, level, path_.c_str());
    }
    ~LogCapture() {
        yv_log_disable();
        yv_log_enable(YV_LOG_CONSOLE, console_, nullptr);
        ::unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(const std::string &needle) const {
        return text().find(needle) != std::string::npos;
    }
    // True when a record of the tag ("ERR", "WRN", ...) holds the needle.
    bool has(const std::string &tag, const std::string &needle) const {
        std::istringstream lines(text());
        std::string line;
        const std::string mark = "[" + tag + "] ";
        while (std::getline(lines, line)) {
            if (line.find(mark) != std::string::npos && line.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }
    // Forgets what was logged so far.
    void clear() const { std::ofstream(path_, std::ios::trunc); }

  private:
    std::string path_;
    unsigned console_;
};
