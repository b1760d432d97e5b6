// A file that appears whole or not at all: written under a temporary name in the target's
// folder and renamed onto the target only when complete. Until commit() nothing exists under
// the target name (an older file there stays as it was); the temporary goes in every case.
//
// Threads: one owner at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class yv_pending_file {
  public:
    explicit yv_pending_file(std::string target) : target_(std::move(target)) {
        const size_t slash = target_.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
        tmp_ = dir + ".yvtof-part-XXXXXX";
        const int fd = ::mkstemp(tmp_.data());
        if (fd >= 0) {
            file_ = ::fdopen(fd, "wb");
            if (!file_) ::close(fd);
        }
        if (!file_) {
            if (fd >= 0) ::unlink(tmp_.c_str());
            tmp_.clear();
        }
    }
    ~yv_pending_file() {
        if (file_) std::fclose(file_);
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }
    yv_pending_file(const yv_pending_file &) = delete;
    yv_pending_file &operator=(const yv_pending_file &) = delete;

    FILE *file() const { return file_; }
    // Flushes, closes and renames into place; false (and nothing new in place) on failure.
    bool commit() {
        if (!file_) return false;
        const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
        // mkstemp gives 0600; the result is an ordinary readable file (umask is not asked:
        // reading it means changing it, process-wide).
        ::fchmod(::fileno(file_), 0644);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed || std::rename(tmp_.c_str(), target_.c_str()) != 0) return false;
        tmp_.clear();
        return true;
    }

  private:
    std::string target_;
    std::string tmp_;
    FILE *file_ = nullptr;
};
