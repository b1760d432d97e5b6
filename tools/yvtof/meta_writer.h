// Per-frame metadata of `yvtof capture --meta FILE`: one CSV row or one JSON line per frame.
#pragma once

#include <yvtof.h>

#include <cstdio>
#include <string>

namespace yvtool {

class MetaWriter {
  public:
    MetaWriter() = default;
    MetaWriter(const MetaWriter &) = delete;
    MetaWriter &operator=(const MetaWriter &) = delete;
    ~MetaWriter() { close(); }

    // Opens path for writing; json chooses JSON lines over CSV (which gets a header row).
    // Returns an empty string or what went wrong.
    std::string open(const std::string &path, bool json);
    bool is_open() const { return file_ != nullptr; }
    // One record; false when the write failed.
    bool write(const yvtof_frame_meta_t &meta);
    // false when a write or the close failed.
    bool close();

  private:
    std::FILE *file_ = nullptr;
    bool json_ = false;
    bool ok_ = true;
};

// JSON lines for a path ending in .json or .jsonl, CSV otherwise.
bool meta_path_wants_json(const std::string &path);

}  // namespace yvtool
