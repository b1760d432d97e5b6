// A file that appears whole or not at all: written under a temporary name in the target's
// folder and renamed onto the target only when complete. Until commit() nothing exists under
// the target name (an older file there stays as it was); the temporary goes in every case.
//
// What already stands at the path decides how it is written:
// - nothing, or a regular file: the temporary and the rename (whole or not at all);
// - a symbolic link: the same, onto the file the link leads to (the link stays a link; a link
//   to nowhere makes its file);
// - a FIFO or a character device: written directly, without temporary or rename (a stream
//   cannot be replaced whole; a node like /dev/null must never be replaced by a file);
// - a directory, a block device or anything else: refused, file() is null and error() says why.
//
// Threads: one owner at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

class yv_pending_file {
  public:
    explicit yv_pending_file(std::string target) {
        struct stat st;
        if (!resolve(std::move(target))) return;
        if (::stat(target_.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                fail("cannot look at");
                return;
            }
            open_temporary();
        } else if (S_ISREG(st.st_mode)) {
            open_temporary();
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            open_stream();
        } else {
            error_ = target_ +
                     (S_ISDIR(st.st_mode)   ? " is a directory"
                      : S_ISBLK(st.st_mode) ? " is a block device"
                                            : " is no file that can be written") +
                     ", not written";
        }
    }
    ~yv_pending_file() {
        if (file_) std::fclose(file_);
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }
    yv_pending_file(const yv_pending_file &) = delete;
    yv_pending_file &operator=(const yv_pending_file &) = delete;

    FILE *file() const { return file_; }
    // Why file() is null (empty while it is not).
    const std::string &error() const { return error_; }
    // Flushes, closes and renames into place; false (and nothing new in place) on failure.
    // A FIFO or a device has no place to rename into: true when all went out.
    bool commit() {
        if (!file_) return false;
        if (direct_) {
            const bool flushed = std::fflush(file_) == 0;
            const bool closed = std::fclose(file_) == 0;
            file_ = nullptr;
            return flushed && closed;
        }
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
    // Follows symbolic links from the path to what they lead to (existing or not) into
    // target_; false (error_ set) for a loop or a link that cannot be read.
    bool resolve(std::string path) {
        for (int hops = 0; hops < 40; ++hops) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                target_ = std::move(path);
                return true;
            }
            char buf[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
            if (n < 0) {
                target_ = path;
                fail("cannot read the link");
                return false;
            }
            const std::string to(buf, static_cast<size_t>(n));
            const size_t slash = path.find_last_of('/');
            // A relative link is relative to the link's own folder.
            path = (!to.empty() && to.front() == '/') || slash == std::string::npos
                       ? to
                       : path.substr(0, slash + 1).append(to);
        }
        target_ = std::move(path);
        error_ = target_ + ": too many levels of symbolic links, not written";
        return false;
    }

    void open_temporary() {
        const size_t slash = target_.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
        tmp_ = dir + ".yvtof-part-XXXXXX";
        const int fd = ::mkstemp(tmp_.data());
        if (fd >= 0) {
            file_ = ::fdopen(fd, "wb");
            if (!file_) ::close(fd);
        }
        if (!file_) {
            const int err = errno;
            if (fd >= 0) ::unlink(tmp_.c_str());
            tmp_.clear();
            errno = err;
            fail("cannot make a temporary file beside");
        }
    }

    // A FIFO waits here for its reader, as writing into one from a shell does.
    void open_stream() {
        const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            fail("cannot open");
            return;
        }
        // The node may have been swapped since it was looked at.
        struct stat st;
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
            ::close(fd);
            error_ = target_ + " changed while it was opened, not written";
            return;
        }
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            fail("cannot open");
            return;
        }
        direct_ = true;
    }

    void fail(const char *what) {
        error_ = std::string(what) + " " + target_ + ": " + std::strerror(errno);
    }

    std::string target_;
    std::string tmp_;
    std::string error_;
    FILE *file_ = nullptr;
    bool direct_ = false;
};
