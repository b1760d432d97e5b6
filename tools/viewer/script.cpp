/*
 * Turns script text into a checked list of commands, without running any of them. parse_script
 * splits each line into words, looks the name up in the table of argument counts and only then
 * lets check_args look at the values. The first bad line ends the parse with a message.
 * script_from_options writes text in the same language, so command-line options can go through the
 * same parser.
 */
#include "script.h"

#include <charconv>
#include <map>
#include <sstream>

namespace yvview {
namespace {

// Both bounds are inclusive; a max above min means the last argument is optional.
struct Arity {
    size_t min, max;
};

// Built once, on the first call. A new command needs an entry here, and also a case in check_args
// if it takes anything but numbers.
const std::map<std::string, Arity> &commands() {
    static const std::map<std::string, Arity> table = {
        {"refresh", {0, 0}},      {"wait-cameras", {1, 2}}, {"open", {1, 1}},
        {"close", {0, 0}},        {"start", {0, 0}},        {"stop", {0, 0}},
        {"wait-frames", {1, 2}},  {"wait-error", {0, 1}},   {"wait-state", {1, 2}},
        {"wait-ui", {1, 1}},      {"range", {2, 2}},        {"gray-max", {1, 1}},
        {"colour", {1, 1}},       {"hover", {3, 3}},        {"orbit", {2, 2}},
        {"integration", {1, 1}},  {"framebuffer", {1, 1}},  {"filter", {2, 3}},
        {"screenshot", {1, 1}},   {"snapshot", {1, 1}},     {"status", {0, 0}},
        {"quit", {0, 0}},         {"record", {1, 1}},       {"record-stop", {0, 0}},
        {"wait-seconds", {1, 1}},
    };
    return table;
}

bool is_number(const std::string &s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole word has to be consumed: "1.5x" stops at the x and is refused. A leading plus sign
    // is refused as well.
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Which arguments must be numbers, and which words the others may be.
std::string check_args(const ScriptCommand &c) {
    // Expects the argument count to be checked already, since args[0] and args[1] are read without
    // a test. An empty result means the arguments are fine.
    const std::string &n = c.name;
    auto numbers_from = [&](size_t first) -> std::string {
        for (size_t i = first; i < c.args.size(); ++i)
            if (!is_number(c.args[i])) return "'" + c.args[i] + "' is not a number";
        return {};
    };
    if (n == "colour")
        return c.args[0] == "distance" || c.args[0] == "gray" ? "" : "distance or gray";
    if (n == "hover") {
        const std::string &p = c.args[0];
        if (p != "depth" && p != "gray" && p != "cloud") return "pane is depth, gray or cloud";
        return numbers_from(1);
    }
    if (n == "wait-state") {
        const std::string &s = c.args[0];
        if (s != "none" && s != "idle" && s != "capturing")
            return "state is none, idle or capturing";
        // Covers the optional seconds; without them the loop has nothing to check and the command
        // passes.
        return numbers_from(1);
    }
    if (n == "filter") {
        const std::string &f = c.args[0];
        if (f != "undistort" && f != "amplitude" && f != "saturation")
            return "filter is undistort, amplitude or saturation";
        if (c.args[1] != "on" && c.args[1] != "off") return "on or off";
        return numbers_from(2);
    }
    if (n == "gray-max" && c.args[0] == "auto") return {};
    // These take a file name or prefix, so any word will do.
    if (n == "screenshot" || n == "snapshot" || n == "record") return {};
    return numbers_from(0);
}

}  // namespace

bool parse_script(const std::string &text, std::vector<ScriptCommand> *out, std::string *error) {
    out->clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that messages match the line
        // numbers of the text.
        ++number;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        ScriptCommand c;
        c.line = number;
        if (!(words >> c.name)) continue;
        for (std::string w; words >> w;) c.args.push_back(w);
        const auto it = commands().find(c.name);
        std::string why;
        if (it == commands().end())
            why = "unknown command '" + c.name + "'";
        else if (c.args.size() < it->second.min || c.args.size() > it->second.max)
            why = c.name + ": wrong number of arguments";
        else if (std::string bad = check_args(c); !bad.empty())
            why = c.name + ": " + bad;
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        out->push_back(std::move(c));
    }
    return true;
}

std::string script_from_options(int open_index, int frames, const std::string &screenshot,
                                bool quit) {
    std::string s;
    if (open_index >= 0) {
        // The index is 0-based, so opening camera 2 needs at least 3 listed cameras.
        s += "wait-cameras " + std::to_string(open_index + 1) + "\n";
        s += "open " + std::to_string(open_index) + "\n";
    }
    if (frames > 0) s += "wait-frames " + std::to_string(frames) + "\n";
    // Two window frames pass first, so that the screenshot comes after the window has been drawn
    // again.
    if (!screenshot.empty()) s += "wait-ui 2\nscreenshot " + screenshot + "\n";
    if (quit) s += "status\nquit\n";
    return s;
}

}  // namespace yvview
