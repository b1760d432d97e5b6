/*
 * Writes one text record per frame through a stdio stream, either as CSV under a header row or as
 * JSON lines. Opening a file fixes the format for the records that follow. A single success flag
 * is shared by opening, writing and closing, so a failure met along the way still shows in the
 * result of the final close.
 */
#include "meta_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace yvtool {

bool meta_path_wants_json(const std::string &path) {
    auto ends = [&](const char *tail) {
        const size_t n = std::strlen(tail);
        return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
    };
    return ends(".json") || ends(".jsonl");
}

// Any earlier file is closed first, and the flag starts afresh once the new one is open. If the
// header row fails, the file stays open with the flag false.
std::string MetaWriter::open(const std::string &path, bool json) {
    close();
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) return std::strerror(errno);
    json_ = json;
    ok_ = true;
    if (!json_)
        ok_ = std::fputs(
                  "frame_idx,header_seq,first_byte_mono_ns,complete_mono_ns,"
                  "first_byte_wall_ns,complete_wall_ns,lost_before,temp0,temp1,temp2,"
                  "temp3,intg_time_us,mod_freq_khz\n",
                  file_) >= 0;
    return ok_ ? std::string() : std::string(std::strerror(errno));
}

bool MetaWriter::write(const yvtof_frame_meta_t &m) {
    if (!file_) return false;
    // Both formats take the same 13 arguments in the same order, so a new field must go into both,
    // the argument list and the CSV header.
    const char *fmt = json_ ? "{\"frame_idx\":%u,\"header_seq\":%u,\"first_byte_mono_ns\":%" PRId64
                              ",\"complete_mono_ns\":%" PRId64 ",\"first_byte_wall_ns\":%" PRId64
                              ",\"complete_wall_ns\":%" PRId64
                              ",\"lost_before\":%u,\"temps\":[%d,%d,%d,%d],\"intg_time_us\":%u,"
                              "\"mod_freq_khz\":%u}\n"
                            : "%u,%u,%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64
                              ",%u,%d,%d,%d,%d,%u,%u\n";
    // The old flag is tested last, so a record is still attempted after a failure, yet the result
    // stays false.
    ok_ = std::fprintf(file_, fmt, unsigned(m.frame_idx), unsigned(m.header_seq),
                       m.first_byte_mono_ns, m.complete_mono_ns, m.first_byte_wall_ns,
                       m.complete_wall_ns, unsigned(m.lost_before), int(m.temps[0]),
                       int(m.temps[1]), int(m.temps[2]), int(m.temps[3]), unsigned(m.intg_time_us),
                       unsigned(m.mod_freq_khz)) > 0 &&
          ok_;
    return ok_;
}

bool MetaWriter::close() {
    if (!file_) return ok_;
    // Buffered records may reach the disk only here, so a full disk can first show in fclose.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok_ && closed;
}

}  // namespace yvtool
