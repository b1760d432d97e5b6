// The viewer's scripted mode: a list of commands run one after another by the UI loop, from a
// file (--script) or made from the command-line options (--open, --frames, --screenshot,
// --quit). One command a line; '#' starts a comment. Commands:
//
//   refresh                     list the cameras again
//   wait-cameras N [S]          wait until at least N cameras are listed (S seconds, default 10);
//                               listed again while waiting only where there is no hot-plug
//   open N                      open the N-th listed camera (0-based) and start capturing
//   close | start | stop
//   wait-frames N [S]           wait until N frames arrived in this capture
//   wait-error [S]              wait for a capture error
//   wait-state STATE [S]        STATE: none, idle, capturing (none: back at the camera list)
//   wait-ui N                   let N window frames pass
//   wait-seconds S              let S seconds pass (the window keeps drawing)
//   range MIN MAX               distance colour range, metres
//   gray-max V|auto             gray value shown white, or following each frame (the default)
//   colour distance|gray        colour of the points
//   hover PANE FX FY            put the mouse on a pane (depth, gray, cloud) at a fraction of it
//   orbit DX DY                 drag the point-cloud view by pixels
//   integration N | framebuffer N
//   filter undistort|amplitude|saturation on|off [VALUE]
//   screenshot FILE             the window as PNG
//   snapshot PREFIX             PREFIX-depth.png, -gray.png, -cloud.png and PREFIX.ply
//   record FILE                 record the open camera's session into FILE (the capture is
//                               stopped and started again around the start); fails when refused
//   record-stop                 end the recording
//   status                      print the status line
//   quit
#pragma once

#include <string>
#include <vector>

namespace yvview {

struct ScriptCommand {
    std::string name;
    std::vector<std::string> args;
    int line = 0;
};

// Parses a script; on a bad line returns false with the line and the reason in error.
bool parse_script(const std::string &text, std::vector<ScriptCommand> *out, std::string *error);

// The script the command-line options stand for: open camera index (when >= 0), wait for
// frames (when > 0), take a screenshot (when not empty), and quit (when asked).
std::string script_from_options(int open_index, int frames, const std::string &screenshot,
                                bool quit);

}  // namespace yvview
