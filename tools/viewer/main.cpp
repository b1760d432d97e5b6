// yvtof-viewer: a live desktop viewer for yvtof cameras on Dear ImGui, GLFW and OpenGL 3.
// It uses only the public C API of the shipped library. The UI thread draws; the camera
// session's own thread runs every library call on the device (camera_session.h).
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <yvtof.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_session.h"
#include "cli_support.h"
#include "point_view.h"
#include "script.h"
#include "snapshot.h"

namespace {

using namespace yvview;
using Clock = std::chrono::steady_clock;

// Widths in ImGui units. The controls take a fixed column, and panes_ui divides what is left of
// the window.
constexpr float kControlsWidth = 350.0f;
constexpr float kLegendWidth = 80.0f;
constexpr float kLegendBarWidth = 18.0f;
// Red is 0x18, green 0x18, blue 0x20 and alpha 0xFF, a dark slate. draw_cloud_labels unpacks its
// label colours in the same byte order.
constexpr uint32_t kCloudBackground = 0xFF201818;  // RGBA, red in the low byte

// Owns one GL texture name and its size. The name is created at the first upload and deleted in
// the destructor, so both need the GL context to be current; main therefore ends the Viewer before
// it destroys the window. A copy would delete the same name twice.
struct Texture {
    GLuint id = 0;
    int width = 0, height = 0;
    void upload(const uint8_t *rgba, int w, int h) {
        // Zero is not a name glGenTextures hands out, so it serves as "not created yet". Later
        // uploads reuse the name.
        if (!id) glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        // The default minifying filter expects mipmaps, and with none uploaded the texture would
        // be incomplete and draw black. Nearest also keeps camera pixels as sharp squares when a
        // pane enlarges them.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Tells GL that the rows are tightly packed, as they are in the byte vectors passed in.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Specifies the storage anew at each call, so an image of another size needs no separate
        // path.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        width = w;
        height = h;
    }
    // Widens the 32-bit name to pointer size before the cast. The OpenGL backend turns it back
    // into a texture name when it draws.
    ImTextureID im() const { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id)); }
    ~Texture() {
        if (id) glDeleteTextures(1, &id);
    }
};

// The values index rects_, and print_panes lists its names in this order, so a new pane needs a
// place in both.
enum class Pane { Depth, Gray, Cloud };

// A rectangle in ImGui screen coordinates. The default one is empty and not valid(), which marks a
// pane that has no image to point at.
struct Rect {
    ImVec2 min{0, 0}, max{0, 0};
    bool valid() const { return max.x > min.x && max.y > min.y; }
    bool contains(ImVec2 p) const {
        // The right and bottom edges are excluded, so a position divided by the image scale does
        // not land one pixel past the last column or row.
        return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y;
    }
};

// What the mouse points at, in frame pixels and as a point of the cloud.
struct Hover {
    bool active = false;
    int px = -1, py = -1;
    float distance = 0, gray = 0;
    // Index into the frame's points, or -1 when the pixel has none; xyz holds something only when
    // this is 0 or more.
    int32_t point = -1;
    float xyz[3] = {0, 0, 0};
};

struct Options {
    // The first four options become script commands through script_from_options, so command-line
    // steps and script files run by the same path.
    int open_index = -1;
    int frames = 0;
    std::string screenshot, script_file, log_file;
    bool quit = false;
    bool verbose = false;
    int width = 1280, height = 820;
    float range_min = 0.0f, range_max = 5.0f;
};

// Everything the UI thread keeps between window frames. Widgets hand requests to session_ and read
// the outcome from its status in a later window frame; pictures come as shared, constant frames.
// Nothing here waits for the camera: script commands that need time are polled once per window
// frame.
class Viewer {
  public:
    Viewer(GLFWwindow *w, const Options &opt) : window_(w) {
        // The session gets the colour range before any camera is opened, so the first frames are
        // already coloured with the range from the command line.
        display_.range_min = opt.range_min;
        display_.range_max = opt.range_max;
        session_.set_display(display_);
        // With hot-plug notifications the cameras present arrive by themselves.
        if (!session_.status().hotplug) session_.refresh();
    }

    int run(std::vector<ScriptCommand> script, bool scripted);

  private:
    void frame_ui();
    void controls_ui(const SessionStatus &st);
    void panes_ui(const SessionStatus &st);
    void image_pane(const char *title, Pane pane, Texture &tex, float w, float h);
    void cloud_pane(float w, float h);
    void info_pane(const SessionStatus &st, float w, float h);
    void update_textures();
    void render_cloud(int w, int h, bool with_points);
    void fill_hover(int px, int py);
    void hover_tooltip();
    std::string snapshot(const std::string &prefix);
    std::string screenshot(const std::string &path);
    bool script_step(const ScriptCommand &c, bool first_time, std::string *fail);
    void print_status(const char *tag);
    void print_panes();
    void legend_ui(float h);
    void draw_cloud_labels(ImVec2 origin);
    const char *gray_unit() const;
    std::string temperatures_text(const DeviceInfo &in) const;

    GLFWwindow *window_;
    Session session_;
    DisplaySettings display_;
    // Picks which coloured image the points take their colours from. Changing it needs
    // cloud_dirty_, as the points are not redrawn otherwise.
    bool colour_by_distance_ = true;
    // Index into cams_, or -1 for no selection. It is a position and not a camera's identity, so
    // controls_ui checks it when the list changes.
    int selected_ = -1;
    // All ones, so that the first comparison with the session's list generation differs and the
    // camera list is copied.
    uint64_t list_seen_ = ~uint64_t(0);
    std::vector<yvtof_dev_t> cams_;

    // The frame on show. It stays alive here while the session moves on to newer ones, and a
    // change is noticed by comparing pointers.
    std::shared_ptr<const FrameImages> frame_;
    Texture depth_tex_, gray_tex_, legend_tex_, cloud_tex_;
    // The near slider starts at 0, so -1 does not match it and the first legend_ui builds the
    // texture.
    float legend_range_[2] = {-1, -1};  // the range legend_tex_ shows
    // Kept beside the cloud image because ImGui needs the text again in each window frame, while
    // the image is redrawn only when something changed.
    std::vector<ViewLabel> cloud_labels_;
    OrbitCamera orbit_;
    OrbitCamera empty_view_{{0.0f, 0.6f, 2.0f}, 4.5f, 0.35f, -0.45f, 1.2f};
    // The view is fitted to the first cloud after opening and then left to the user; fitting each
    // frame would undo every drag. controls_ui clears it while no camera is open.
    bool orbit_fitted_ = false;
    // Set by whatever changes the frame, the view or the point colours. A change of pane size
    // needs no flag, as render_cloud compares sizes itself.
    bool cloud_dirty_ = true;
    // The cloud as drawn on the CPU. Besides being uploaded it is what pick_point searches under
    // the mouse and what snapshot saves, so it must match what the pane shows.
    PointImage cloud_img_;
    std::vector<uint8_t> point_rgba_;
    // Where the images were in the latest window frame, indexed by Pane. run() uses them to place
    // the scripted mouse and print_panes to report them.
    Rect rects_[3];
    Rect legend_rect_;
    // Survives the mouse leaving the panes, so info_pane goes on showing the last pixel pointed
    // at. Pointing at the empty background of the cloud clears it.
    Hover hover_;

    // Controls.
    int integration_ = 1000;
    int integration_seen_ = -1;  // the camera's value the field last took
    // Set after the field is drawn and read at the top of controls_ui, so it tells of the previous
    // window frame.
    bool integration_editing_ = false;
    std::string product_;  // of the open camera, for the units of its figures
    int frame_buffer_ = 10;
    // Indexed by Filter. The first entry has no input field, since undistortion is only switched
    // on and off.
    int filt_val_[3] = {0, 100, 1000};
    // Fixed arrays, because ImGui::InputText edits the bytes in place within the size it is given.
    char snap_prefix_[256] = "yvtof-snapshot";
    char record_path_[256] = "yvtof-session.yvr";
    std::string snap_result_;

    // Scripted mouse.
    std::optional<std::pair<Pane, ImVec2>> forced_hover_;

    // Responsiveness: window frames and the longest gap between two of them.
    uint64_t ui_frames_ = 0;
    bool files_written_ = false;  // this frame wrote a screenshot or snapshot
    double longest_ui_ms_ = 0;
};

// Takes over the session's newest frame and uploads its two images. Must run before the panes are
// drawn, with the GL context current. When the session has no frame, the old textures keep their
// pixels, but image_pane tests frame_ and leaves its place blank.
void Viewer::update_textures() {
    auto latest = session_.latest_frame();
    if (latest != frame_) {
        frame_ = latest;
        // Set even when the new frame is null, so that points of the frame just dropped do not
        // linger.
        cloud_dirty_ = true;
        if (frame_ && frame_->width > 0) {
            depth_tex_.upload(frame_->depth_rgba.data(), int(frame_->width), int(frame_->height));
            gray_tex_.upload(frame_->gray_rgba.data(), int(frame_->width), int(frame_->height));
            // A frame without points does not use up the one fit; the next frame that has some
            // gets it.
            if (!orbit_fitted_ && !frame_->points.empty()) {
                orbit_.fit(frame_->points);
                orbit_fitted_ = true;
            }
        }
    }
}

// Redraws the cloud on the CPU and uploads it, but only when marked dirty or when the pane size
// changed; otherwise the texture from before is still right. Without points it draws the grid
// alone, from empty_view_, leaving the user's orbit_ as it was.
void Viewer::render_cloud(int w, int h, bool with_points) {
    if (w <= 0 || h <= 0) return;
    if (!cloud_dirty_ && cloud_img_.width == w && cloud_img_.height == h) return;
    const bool points = with_points && frame_;
    // point_pixel holds one image index per point, so its length is the point count; points holds
    // four floats for each of them.
    const size_t n = points ? frame_->point_pixel.size() : 0;
    point_rgba_.resize(n * 4);
    if (points) {
        // Points borrow the colour of the pixel they came from. A point whose point_pixel is 10
        // copies bytes 40 to 43 of the chosen image, so points and image panes match in colour.
        const std::vector<uint8_t> &src =
            colour_by_distance_ ? frame_->depth_rgba : frame_->gray_rgba;
        for (size_t i = 0; i < n; ++i)
            std::copy_n(src.begin() + long(size_t(frame_->point_pixel[i]) * 4), 4,
                        point_rgba_.begin() + long(i * 4));
    }
    const float *xyzw = points ? frame_->points.data() : nullptr;
    // Without points the grid is seen from above and behind the sensor; with them the view
    // is the user's.
    const OrbitCamera &view = points ? orbit_ : empty_view_;
    render_points(view, xyzw, n, point_rgba_.data(), w, h, 2, kCloudBackground, &cloud_img_);
    // The grid and the axes give the cloud its scale in metres.
    cloud_labels_ = draw_grid_and_axes(view, xyzw, n, &cloud_img_);
    // The upload comes after draw_grid_and_axes, which still writes into cloud_img_; earlier, the
    // grid would be missing from the pane.
    cloud_tex_.upload(cloud_img_.rgba.data(), w, h);
    cloud_dirty_ = false;
}

// Looks up one frame pixel and fills hover_ from it. It starts from an empty Hover, so a position
// outside the frame, or no frame at all, leaves it inactive. Both the image panes and the cloud
// pane end here and so report the same values for the same pixel.
void Viewer::fill_hover(int px, int py) {
    hover_ = Hover{};
    if (!frame_ || px < 0 || py < 0 || px >= int(frame_->width) || py >= int(frame_->height))
        return;
    // Row-major index: in a frame 320 wide, pixel (10, 2) is 2 * 320 + 10 = 650.
    const size_t k = size_t(py) * frame_->width + size_t(px);
    hover_.active = true;
    hover_.px = px;
    hover_.py = py;
    hover_.distance = frame_->distance[k];
    hover_.gray = frame_->gray[k];
    // The length test covers a frame that came without a point cloud, where this table can be
    // empty.
    hover_.point = k < frame_->pixel_point.size() ? frame_->pixel_point[k] : -1;
    if (hover_.point >= 0)
        for (int i = 0; i < 3; ++i)
            hover_.xyz[i] = frame_->points[size_t(hover_.point) * 4 + size_t(i)];
}

// Shows hover_ beside the mouse. Call it right after fill_hover, so that the text belongs to the
// pixel under the mouse now.
void Viewer::hover_tooltip() {
    if (!hover_.active) return;
    ImGui::BeginTooltip();
    ImGui::Text("pixel (%d, %d)", hover_.px, hover_.py);
    ImGui::Text("distance %.3f m", hover_.distance);
    ImGui::Text("gray %.4f %s", hover_.gray, gray_unit());
    if (hover_.point >= 0)
        ImGui::Text("point (%.3f, %.3f, %.3f) m", hover_.xyz[0], hover_.xyz[1], hover_.xyz[2]);
    else
        ImGui::TextUnformatted("no 3-D point");
    ImGui::EndTooltip();
}

// Draws one camera image, fitted into w by h below its title, and turns the mouse position back
// into a frame pixel. The rectangle it records is that of the image itself and not of the whole
// pane, so scripted positions are fractions of the image.
void Viewer::image_pane(const char *title, Pane pane, Texture &tex, float w, float h) {
    ImGui::TextUnformatted(title);
    const float avail_h = h - ImGui::GetTextLineHeightWithSpacing();
    if (!frame_ || tex.width == 0) {
        // Holds the image's place, so the other panes do not shift when the first frame arrives.
        // The empty rectangle keeps print_panes and the scripted mouse from using an old position.
        ImGui::Dummy(ImVec2(w, avail_h));
        rects_[int(pane)] = Rect{};
        return;
    }
    // Fit the image keeping its aspect.
    const float scale = std::min(w / float(tex.width), avail_h / float(tex.height));
    // The smaller ratio wins, so the whole image fits: 320 x 240 in a space of 400 x 270 gives
    // min(1.25, 1.125) = 1.125 and an image of 360 x 270.
    const ImVec2 size(float(tex.width) * scale, float(tex.height) * scale);
    ImGui::Image(tex.im(), size);
    Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    rects_[int(pane)] = r;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // IsItemHovered also rules out a mouse that is over something covering the image.
    if (ImGui::IsItemHovered() && r.contains(mouse)) {
        // Undoes the scale: 90 units right of the edge at scale 1.125 is pixel column 80.
        fill_hover(int((mouse.x - r.min.x) / scale), int((mouse.y - r.min.y) / scale));
        hover_tooltip();
    }
}

// Draws the cloud with mouse control, or the bare grid with a reason when there are no points. In
// the usual case the order is input, rendering, then picking, so a drag shows in the same window
// frame and the point picked is one that is on screen.
void Viewer::cloud_pane(float w, float h) {
    ImGui::Text("point cloud, grid 1 m (drag: orbit, right drag: pan, wheel: zoom)");
    const float avail_h = h - ImGui::GetTextLineHeightWithSpacing();
    // ImGui::InvisibleButton must not get a zero size, and the image needs at least some pixels,
    // so a tiny window still yields 16 x 16.
    const ImVec2 size(std::max(w, 16.0f), std::max(avail_h, 16.0f));
    if (!kPointCloudAvailable || !frame_ || frame_->points.empty()) {
        // The grid and the axes alone, with why there are no points.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // The cursor position was read before this call, because Dummy moves the cursor past the
        // area it reserves.
        ImGui::Dummy(size);
        rects_[int(Pane::Cloud)] = Rect{p, ImVec2(p.x + size.x, p.y + size.y)};
        cloud_dirty_ = true;  // a frame's points must not stay
        render_cloud(int(size.x), int(size.y), false);
        // The place is already reserved, so the picture goes straight into the draw list at the
        // saved position, with the labels and the reason on top of it.
        ImDrawList *dl = ImGui::GetWindowDrawList();
        dl->AddImage(cloud_tex_.im(), p, ImVec2(p.x + size.x, p.y + size.y));
        draw_cloud_labels(p);
        const char *why = !kPointCloudAvailable ? "this library build has no point-cloud call"
                          : frame_              ? frame_->pcl_error.c_str()
                                                : "no frame yet";
        dl->AddText(ImVec2(p.x + 8, p.y + 8), IM_COL32(200, 200, 200, 255), why);
        cloud_dirty_ = true;  // the points' view is drawn afresh when they come
        return;
    }
    // An item that takes the mouse itself. It stays active while a button is held, even outside
    // the pane, so a drag is not cut off at the edge. Each button must be listed, as ImGui reacts
    // to the left one alone by default.
    ImGui::InvisibleButton("cloud", size,
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    rects_[int(Pane::Cloud)] = r;
    ImGuiIO &io = ImGui::GetIO();
    if (ImGui::IsItemActive()) {
        // Left takes precedence when several buttons are held; right and middle both pan. Panning
        // also gets the pane height, orbiting does not.
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
            orbit_.orbit(io.MouseDelta.x, io.MouseDelta.y);
        else
            orbit_.pan(io.MouseDelta.x, io.MouseDelta.y, int(size.y));
        // Holding a button without moving leaves the view as it is, so no new rendering is needed.
        if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0) cloud_dirty_ = true;
    }
    if (ImGui::IsItemHovered() && io.MouseWheel != 0) {
        orbit_.zoom(io.MouseWheel);
        cloud_dirty_ = true;
    }
    // Cheap when nothing is dirty: the image and labels of an earlier window frame are shown
    // again.
    render_cloud(int(size.x), int(size.y), true);
    ImGui::GetWindowDrawList()->AddImage(cloud_tex_.im(), r.min, r.max);
    draw_cloud_labels(r.min);
    if (ImGui::IsItemHovered() && r.contains(io.MousePos)) {
        const int32_t pt =
            pick_point(cloud_img_, int(io.MousePos.x - r.min.x), int(io.MousePos.y - r.min.y));
        // A negative result means no point there. The upper test guards the lookup in the frame's
        // table.
        if (pt >= 0 && size_t(pt) < frame_->point_pixel.size()) {
            const int32_t pix = frame_->point_pixel[size_t(pt)];
            // Splits the index back into column and row, the reverse of fill_hover: 650 in a frame
            // 320 wide gives 650 % 320 = 10 and 650 / 320 = 2.
            fill_hover(pix % int(frame_->width), pix / int(frame_->width));
            hover_tooltip();
        } else {
            // The mouse is over the background, so the values of the last point must not remain in
            // the info pane.
            hover_ = Hover{};
        }
    }
}

// Text about the frame, the pixel in hover_ and the session's events. It is drawn after the other
// panes because they fill hover_; drawn earlier, its numbers would lag one window frame behind the
// tooltip.
void Viewer::info_pane(const SessionStatus &st, float w, float h) {
    ImGui::BeginChild("events", ImVec2(w, h), true);
    if (!frame_) {
        ImGui::TextUnformatted("No frame yet.");
    } else {
        ImGui::Text("frame %u x %u pixels, index %u, %zu points", frame_->width, frame_->height,
                    unsigned(frame_->frame_idx), frame_->point_pixel.size());
        ImGui::Text("gray white at %.4f %s%s", frame_->gray_white, gray_unit(),
                    frame_->colours.gray_auto ? " (auto)" : "");
        // Repeats the tooltip's values in a fixed place, where they can still be read after the
        // mouse has left.
        if (hover_.active) {
            ImGui::Text("pixel (%d, %d): %.3f m, gray %.4f %s", hover_.px, hover_.py,
                        hover_.distance, hover_.gray, gray_unit());
            if (hover_.point >= 0)
                ImGui::Text("point (%.3f, %.3f, %.3f) m", hover_.xyz[0], hover_.xyz[1],
                            hover_.xyz[2]);
        } else {
            ImGui::TextUnformatted("Hover a pane for distance, gray and 3-D point.");
        }
    }
    ImGui::Separator();
    ImGui::TextUnformatted("Events");
    // Newest first, so the latest event is visible without scrolling. The text goes through "%s",
    // as a percent sign in an event would otherwise be read as a format.
    for (auto it = st.events.rbegin(); it != st.events.rend(); ++it)
        ImGui::TextWrapped("%s", it->c_str());
    ImGui::EndChild();
}

// Tells the product family by a part of the product name. An empty name, as when no camera is
// open, gives false.
bool is_epc_product(const std::string &product) {
    return product.find("-E1-") != std::string::npos || product.find("-E2-") != std::string::npos;
}

// Follows the open camera through product_, which controls_ui sets earlier in the same window
// frame.
const char *Viewer::gray_unit() const {
    // OPT8241 gray values are fractions of the 12-bit amplitude; epc ones the engine's codes.
    return is_epc_product(product_) ? "codes" : "of full scale";
}

// Joins the sensor readings into one line. With tenths, 253 is printed as 25.3; otherwise 41 is
// printed as 41. Takes the product from its argument, so the scale fits the readings it comes
// with.
std::string Viewer::temperatures_text(const DeviceInfo &in) const {
    if (in.temperatures.empty()) return "not answered";
    // epc cameras report tenths of a degree.
    const bool tenths = is_epc_product(in.product);
    std::string text;
    for (int t : in.temperatures) {
        char buf[32];
        // Both branches pass a double, as both formats expect one. The space in the format parts
        // the readings from each other and the last one from the unit.
        std::snprintf(buf, sizeof buf, tenths ? "%.1f " : "%.0f ", tenths ? t / 10.0 : double(t));
        text += buf;
    }
    // The degree sign as UTF-8 bytes. The C is a literal of its own because it is also a
    // hexadecimal digit and would be read as part of the escape.
    return text +
           "\xC2\xB0"
           "C";
}

void Viewer::legend_ui(float h) {
    // The legend of the distance colours, far (top) to near (bottom), with ticks in metres. It
    // is the library's colour map over the range, so it shows before any camera does.
    if (legend_range_[0] != display_.range_min || legend_range_[1] != display_.range_max) {
        // The texture is one pixel wide and kLegendSteps high; AddImage stretches it over the bar.
        // It is rebuilt only when the range has changed.
        legend_tex_.upload(make_legend(display_.range_min, display_.range_max).data(), 1,
                           kLegendSteps);
        legend_range_[0] = display_.range_min;
        legend_range_[1] = display_.range_max;
    }
    ImGui::BeginGroup();
    ImGui::TextUnformatted("metres");  // its title row, level with the panes' titles
    const float line = ImGui::GetTextLineHeight();
    const float pad = line * 0.5f;  // the top label stays below the title row
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // What remains after the title row and the space above and below. With h 300, a title row of
    // 17 and a line of 13 it is 300 - 17 - 13 = 270. The minimum of 8 keeps it positive in a very
    // low window.
    const float bar_h = std::max(h - ImGui::GetTextLineHeightWithSpacing() - 2 * pad, 8.0f);
    // Reserves the area for the bar, ticks and labels, which are drawn by position and take no
    // layout space. The item spacing is left out because SameLine adds it again.
    ImGui::Dummy(ImVec2(kLegendWidth - ImGui::GetStyle().ItemSpacing.x, bar_h + 2 * pad));
    ImDrawList *dl = ImGui::GetWindowDrawList();
    const ImVec2 bar0(p.x, p.y + pad), bar1(p.x + kLegendBarWidth, p.y + pad + bar_h);
    dl->AddImage(legend_tex_.im(), bar0, bar1);
    legend_rect_ = Rect{bar0, bar1};
    const float lo = display_.range_min, hi = display_.range_max;
    // Asks for about one tick per 1.8 text lines so that labels do not touch: a bar of 270 with a
    // line of 13 gives 270 / 23.4, cut to 11, and at least 2.
    const std::vector<float> ticks = legend_ticks(lo, hi, std::max(2, int(bar_h / (line * 1.8f))));
    // The distance between ticks goes to tick_label with each value. A single tick has no
    // neighbour, so the whole range stands in.
    const float step = ticks.size() > 1 ? ticks[1] - ticks[0] : hi - lo;
    for (float t : ticks) {
        // Far is at the top, so the distance is counted down from hi: in a range of 0 to 5 m, 4 m
        // lies (5 - 4) / 5 * 270 = 54 below the top of a 270 bar. The division needs hi above lo,
        // which controls_ui sees to before the panes are drawn.
        const float y = bar0.y + (hi - t) / (hi - lo) * bar_h;
        dl->AddLine(ImVec2(bar1.x, y), ImVec2(bar1.x + 5, y), IM_COL32(220, 220, 220, 255));
        const std::string label = tick_label(t, step);
        // Moved up by half a line, so the middle of the text is level with its tick.
        dl->AddText(ImVec2(bar1.x + 7, y - line / 2), IM_COL32(220, 220, 220, 255), label.c_str());
    }
    ImGui::EndGroup();
}

// Writes the texts of the grid and axes over the cloud image. Label positions count from the
// image's corner, so origin must be where that image was drawn.
void Viewer::draw_cloud_labels(ImVec2 origin) {
    ImDrawList *dl = ImGui::GetWindowDrawList();
    // Labels of lines that run out of the view stay inside it.
    dl->PushClipRect(
        origin, ImVec2(origin.x + float(cloud_img_.width), origin.y + float(cloud_img_.height)),
        true);
    for (const ViewLabel &l : cloud_labels_) {
        // Unpacks red from the low byte, then green and blue. Alpha is set to full, whatever the
        // label's own byte holds.
        const ImU32 c = IM_COL32(l.rgba & 0xFF, (l.rgba >> 8) & 0xFF, (l.rgba >> 16) & 0xFF, 255);
        dl->AddText(ImVec2(origin.x + l.u, origin.y + l.v), c, l.text.c_str());
    }
    dl->PopClipRect();
}

// Lays out two rows of two: distance with its legend and gray above, cloud and info below. The
// groups make a title and its image one item, which lets SameLine put the next pane beside both.
// info_pane has to stay last, as it reads what the others found under the mouse.
void Viewer::panes_ui(const SessionStatus &st) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Two equal columns with one gap: 900 wide with a spacing of 8 gives (900 - 8) / 2 = 446.
    const float col_w = (avail.x - spacing) / 2.0f;
    const float row_h = (avail.y - ImGui::GetStyle().ItemSpacing.y) / 2.0f;

    ImGui::BeginGroup();
    // The legend's space comes out of the distance pane, so its image has less room than the gray
    // one.
    image_pane("distance", Pane::Depth, depth_tex_, col_w - kLegendWidth - spacing, row_h);
    ImGui::EndGroup();
    ImGui::SameLine();
    legend_ui(row_h);
    ImGui::SameLine();
    ImGui::BeginGroup();
    image_pane("gray", Pane::Gray, gray_tex_, col_w, row_h);
    ImGui::EndGroup();

    ImGui::BeginGroup();
    cloud_pane(col_w, row_h);
    ImGui::EndGroup();
    ImGui::SameLine();
    info_pane(st, col_w, row_h);
}

// Draws the left column from one copy of the status and sends what the user asks for to the
// session. Buttons do not change the shown state themselves; it changes when a later status
// reports it. Running before the panes, it also settles the range, product_ and cloud_dirty_ that
// they use.
void Viewer::controls_ui(const SessionStatus &st) {
    // The list is copied only when its generation moves on, not in each window frame.
    if (session_.list_generation() != list_seen_) {
        list_seen_ = session_.list_generation();
        cams_ = session_.cameras();
        // When the list shrinks from three cameras to one while index 2 is selected, the index is
        // dropped here and the next line selects camera 0. An empty list leaves -1.
        if (selected_ >= int(cams_.size())) selected_ = -1;
        if (selected_ < 0 && !cams_.empty()) selected_ = 0;
    }
    const bool open = st.state == CamState::Idle || st.state == CamState::Capturing;
    product_ = open ? st.info.product : std::string();
    if (!open) {
        // While no camera is open both memories are cleared, so the next one fills the integration
        // field even with an equal value and gets its first cloud fitted to the view.
        integration_seen_ = -1;
        orbit_fitted_ = false;
    }
    // The field follows the camera (automatic exposure changes it), except while it is
    // being edited.
    if (open && st.info.integration_time >= 0 && st.info.integration_time != integration_seen_ &&
        !integration_editing_) {
        integration_ = st.info.integration_time;
        // The test compares with the value last taken and not with the field. If the camera stays
        // at 1000 and the user has typed 2000 without sending it, the field keeps 2000 until the
        // camera reports something new.
        integration_seen_ = st.info.integration_time;
    }

    ImGui::TextUnformatted("Cameras");
    if (ImGui::Button("Refresh")) session_.refresh();
    ImGui::SameLine();
    ImGui::TextDisabled(st.hotplug ? "(hot-plug: updates by itself)" : "(no hot-plug here)");
    ImGui::BeginChild("cams", ImVec2(0, 90), true);
    if (cams_.empty()) ImGui::TextUnformatted("no camera found");
    for (int i = 0; i < int(cams_.size()); ++i) {
        const std::string label = camera_label(cams_[size_t(i)]);
        if (ImGui::Selectable(label.c_str(), selected_ == i)) selected_ = i;
    }
    ImGui::EndChild();
    // Blocked without a selection, which would index cams_ with -1, and while an opening is still
    // under way.
    ImGui::BeginDisabled(selected_ < 0 || st.state == CamState::Opening);
    if (ImGui::Button(open ? "Reopen" : "Open") && selected_ >= 0)
        session_.open(cams_[size_t(selected_)], true);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!open);
    if (ImGui::Button("Close")) session_.close();
    ImGui::SameLine();
    // Start and Stop share one place and follow the reported state, so the label changes when
    // capturing has really begun or ended.
    if (st.state == CamState::Capturing) {
        if (ImGui::Button("Stop")) session_.stop();
    } else if (ImGui::Button("Start")) {
        session_.start();
    }
    ImGui::EndDisabled();
    ImGui::Text("state: %s%s", state_name(st.state), st.busy ? " (working)" : "");

    ImGui::Separator();
    if (open) {
        const DeviceInfo &in = st.info;
        ImGui::Text("vendor      %s", in.vendor.c_str());
        ImGui::Text("product     %s", in.product.c_str());
        ImGui::Text("serial      %s", in.serial.c_str());
        ImGui::Text("sensor      %s", in.sensor.c_str());
        ImGui::Text("modulation  %s", in.modulation.c_str());
        // A negative value means the camera gave no answer, so it is not printed as a time.
        if (in.integration_time >= 0)
            ImGui::Text("integration %d \xC2\xB5s", in.integration_time);
        else
            ImGui::TextUnformatted("integration not answered");
        ImGui::Text("temperatures %s", temperatures_text(in).c_str());
    } else {
        ImGui::TextUnformatted("No camera open.");
    }

    ImGui::Separator();
    ImGui::TextUnformatted("Display");
    ImGui::PushItemWidth(190);
    bool changed = ImGui::SliderFloat("near (m)", &display_.range_min, 0.0f, 15.0f, "%.2f");
    // The operator |= calls the slider in any case. With || it would be skipped, and so not drawn,
    // in a window frame where the first slider had moved.
    changed |= ImGui::SliderFloat("far (m)", &display_.range_max, 0.1f, 15.0f, "%.2f");
    // Under auto the slider shows the value the last frame was coloured with; moving it
    // takes the gray range by hand.
    float gray_shown = display_.gray_auto && frame_ ? frame_->gray_white : display_.gray_max;
    ImGui::SetNextItemWidth(140);
    // Works on a local copy, so the automatic value shown does not overwrite gray_max unless the
    // user moves the slider. The text after ## is an identifier and is not displayed; the caption
    // is drawn separately after the checkbox.
    if (ImGui::SliderFloat("##graywhite", &gray_shown, 0.001f, 100000.0f, "%.3f",
                           ImGuiSliderFlags_Logarithmic)) {
        display_.gray_max = gray_shown;
        display_.gray_auto = false;
        changed = true;
    }
    ImGui::SameLine();
    // Unticking it brings back the gray_max last set by hand.
    changed |= ImGui::Checkbox("auto##gray", &display_.gray_auto);
    ImGui::SameLine();
    ImGui::TextUnformatted("gray white");
    // Keeps the range from being empty or reversed: near at 3 with far at 2 makes far 3.01. It
    // runs in each window frame, so it also covers a range given by the script or the command line
    // before legend_ui divides by it.
    if (display_.range_max <= display_.range_min) display_.range_max = display_.range_min + 0.01f;
    ImGui::PopItemWidth();
    // One call after all the widgets, so the session gets the settings together and with the range
    // already corrected.
    if (changed) session_.set_display(display_);
    // Choosing the point colours concerns only the cloud drawn here, so the session is not told.
    if (ImGui::RadioButton("points by distance", colour_by_distance_)) {
        colour_by_distance_ = true;
        cloud_dirty_ = true;
    }
    ImGui::SameLine();
    if (ImGui::RadioButton("by gray", !colour_by_distance_)) {
        colour_by_distance_ = false;
        cloud_dirty_ = true;
    }
    if (ImGui::Button("Reset 3-D view")) {
        if (frame_) orbit_.fit(frame_->points);
        cloud_dirty_ = true;
    }

    ImGui::Separator();
    ImGui::TextUnformatted("Camera settings");
    ImGui::BeginDisabled(!open);
    static const char *filter_names[] = {"lens undistortion", "min. amplitude", "saturation thr."};
    // The values' units: amplitude codes, and per mille of the exposure.
    static const char *filter_units[] = {"", "codes##v", "per mille##v"};
    // The index is cast to Filter, so the names, units, values and status entries must all keep
    // that enum's order.
    for (int f = 0; f < 3; ++f) {
        // Makes the widget identifiers of each row distinct, whatever their labels.
        ImGui::PushID(f);
        bool on = st.filters[f].on;  // as the driver last accepted it
        // A click flips only the local copy and sends a request. The box is drawn from the status
        // again in the next window frame, so a filter that was refused does not stay ticked.
        if (ImGui::Checkbox(filter_names[f], &on)) session_.set_filter(Filter(f), on, filt_val_[f]);
        if (f > 0) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(70);
            // Enter sends a new value only while the filter is on. For one that is off, the value
            // waits and goes along when the box is ticked.
            if (ImGui::InputInt(filter_units[f], &filt_val_[f], 0, 0,
                                ImGuiInputTextFlags_EnterReturnsTrue) &&
                st.filters[f].on)
                session_.set_filter(Filter(f), true, filt_val_[f]);
        }
        if (!st.filters[f].result.empty()) {
            ImGui::SameLine();
            ImGui::TextDisabled("%s", st.filters[f].result.c_str());
        }
        ImGui::PopID();
    }
    ImGui::SetNextItemWidth(120);
    ImGui::InputInt("\xC2\xB5s##intg", &integration_, 10, 100);
    // IsItemActive speaks of the item drawn last, so this must directly follow the input field.
    integration_editing_ = ImGui::IsItemActive();
    ImGui::SameLine();
    // The field takes any integer; the value sent is held within 16 bits, so 70000 goes out as
    // 65535 and -5 as 0.
    if (ImGui::Button("Set integration time"))
        session_.set_integration_time(std::clamp(integration_, 0, 65535));
    ImGui::SetNextItemWidth(120);
    // The slider changes only the local number until the button sends it; the line below shows the
    // count the session reports.
    ImGui::SliderInt("##fbuf", &frame_buffer_, 1, 64);
    ImGui::SameLine();
    if (ImGui::Button("Set frame buffer")) session_.set_frame_buffer(frame_buffer_);
    ImGui::Text("frame buffer: %d frames", st.frame_buffer);
    ImGui::EndDisabled();

    ImGui::Separator();
    ImGui::SetNextItemWidth(200);
    ImGui::InputText("##snap", snap_prefix_, sizeof snap_prefix_);
    ImGui::SameLine();
    ImGui::BeginDisabled(!frame_);
    if (ImGui::Button("Snapshot")) snap_result_ = snapshot(snap_prefix_);
    ImGui::EndDisabled();
    if (!snap_result_.empty()) ImGui::TextWrapped("%s", snap_result_.c_str());

    ImGui::SetNextItemWidth(200);
    // The path is locked while a recording runs, so the field cannot be changed to name another
    // file than the one being written.
    ImGui::BeginDisabled(!st.recording_file.empty());
    ImGui::InputText("##rec", record_path_, sizeof record_path_);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!open);
    // Follows the status and not the click: if a recording fails to start, the button still reads
    // Record.
    if (st.recording_file.empty()) {
        if (ImGui::Button("Record")) session_.record_start(record_path_);
    } else if (ImGui::Button("Stop recording")) {
        session_.record_stop();
    }
    ImGui::EndDisabled();
    if (!st.recording_file.empty())
        ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.2f, 1.0f), "recording into %s",
                           st.recording_file.c_str());
    else if (!st.recording_result.empty())
        ImGui::TextWrapped("recorded %s", st.recording_result.c_str());

    ImGui::Separator();
    ImGui::Text("frames %llu   %.1f frames/s", static_cast<unsigned long long>(st.frames), st.fps);
    ImGui::Text("frame age %.1f ms   period %.1f ms, jitter %.2f ms", st.frame_age_ms, st.period_ms,
                st.jitter_ms);
    ImGui::Text("dropped %llu frames   discarded %d frames",
                static_cast<unsigned long long>(st.dropped), st.discarded);
    if (!st.last_error.empty())
        ImGui::TextColored(ImVec4(1.0f, 0.35f, 0.3f, 1.0f), "%s", st.last_error.c_str());
}

// Builds one window frame. The status is read once, so controls and panes agree with each other.
// The newest frame is fetched first, then the controls run, since they settle the values the panes
// draw with.
void Viewer::frame_ui() {
    const SessionStatus st = session_.status();
    update_textures();
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    // Set again in each window frame, so the single ImGui window follows when the desktop window
    // is resized.
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("yvtof-viewer", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
    ImGui::BeginChild("controls", ImVec2(kControlsWidth, 0), true);
    controls_ui(st);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("panes", ImVec2(0, 0), false);
    panes_ui(st);
    ImGui::EndChild();
    ImGui::End();
}

// Saves what is on screen under one prefix and returns a message for the user. It stops at the
// first file that fails, and files written before that stay. script_step recognises success by the
// leading word "saved", so keep that wording.
std::string Viewer::snapshot(const std::string &prefix) {
    if (!frame_) return "no frame to save";
    // Tells run() to leave this window frame out of its longest-gap figure, as the files are
    // written on the UI thread.
    files_written_ = true;
    const int w = int(frame_->width), h = int(frame_->height);
    std::string err = write_png(prefix + "-depth.png", w, h, 4, frame_->depth_rgba.data());
    if (err.empty()) err = write_png(prefix + "-gray.png", w, h, 4, frame_->gray_rgba.data());
    // Saves the cloud in its present view and pane size. Without points this is the picture of the
    // bare grid.
    if (err.empty() && cloud_img_.width > 0)
        err = write_png(prefix + "-cloud.png", cloud_img_.width, cloud_img_.height, 4,
                        cloud_img_.rgba.data());
    if (err.empty() && !frame_->points.empty()) {
        // The PLY colours come from the distance image even when the pane shows the points by
        // gray.
        std::vector<uint8_t> colours(frame_->point_pixel.size() * 4);
        for (size_t i = 0; i < frame_->point_pixel.size(); ++i)
            std::copy_n(frame_->depth_rgba.begin() + long(size_t(frame_->point_pixel[i]) * 4), 4,
                        colours.begin() + long(i * 4));
        err = write_ply(prefix + ".ply", frame_->points, colours);
    }
    return err.empty() ? "saved " + prefix + "-*.png" + (frame_->points.empty() ? "" : " and .ply")
                       : "snapshot failed: " + err;
}

// Reads back the window just drawn. It must run after the draw data is rendered and before the
// buffers are swapped, since the back buffer's content is undefined after a swap.
std::string Viewer::screenshot(const std::string &path) {
    files_written_ = true;
    int w = 0, h = 0;
    // The framebuffer size, which on a scaled display is larger than the window size.
    glfwGetFramebufferSize(window_, &w, &h);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4), flipped(px.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    const size_t stride = size_t(w) * 4;
    // GL delivers the bottom row first and a PNG starts with the top one. In an image 820 high,
    // row 0 is taken from source row 819.
    for (int y = 0; y < h; ++y)
        std::copy_n(px.begin() + long(size_t(h - 1 - y) * stride), stride,
                    flipped.begin() + long(size_t(y) * stride));
    // Every fourth byte is alpha. Setting it to 255 keeps the saved picture opaque, whatever
    // blending left in the framebuffer.
    for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
    return write_png(path, w, h, 4, flipped.data());
}

// Prints the state as one line of key=value pairs, then the events. It reads a fresh status, which
// can be newer than the one the window was drawn from. "integration" is the camera's value and
// "integration_field" the one in the input box.
void Viewer::print_status(const char *tag) {
    const SessionStatus st = session_.status();
    std::printf(
        "%s: state=\"%s\" frames=%llu fps=%.1f dropped=%llu discarded=%d errors=%llu "
        "points=%zu ui_frames=%llu longest_ui_frame_ms=%.0f cameras=%zu hotplug=%d "
        "recording=\"%s\" recorded=\"%s\" error=\"%s\" integration=%d integration_field=%d "
        "gray_white=%.4f frame_age_ms=%.1f period_ms=%.2f jitter_ms=%.2f\n",
        tag, state_name(st.state), static_cast<unsigned long long>(st.frames), st.fps,
        static_cast<unsigned long long>(st.dropped), st.discarded,
        static_cast<unsigned long long>(st.errors_seen), frame_ ? frame_->point_pixel.size() : 0,
        static_cast<unsigned long long>(ui_frames_), longest_ui_ms_, session_.cameras().size(),
        st.hotplug ? 1 : 0, st.recording_file.c_str(), st.recording_result.c_str(),
        st.last_error.c_str(), st.info.integration_time, integration_,
        frame_ ? double(frame_->gray_white) : 0.0, st.frame_age_ms, st.period_ms, st.jitter_ms);
    // The events pane's lines, oldest first.
    for (const std::string &e : st.events) std::printf("event: %s\n", e.c_str());
    // Output into a pipe is buffered, so without this a program reading it would get the lines
    // late.
    std::fflush(stdout);
}

// Pane rectangles in window pixels (origin top left), for a check of the screenshot.
void Viewer::print_panes() {
    static const char *names[] = {"depth", "gray", "cloud"};
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window_, &sx, &sy);
    // Scales ImGui units to framebuffer pixels, the pixels of the screenshot: with a scale of 2, a
    // pane at (360, 28) is printed as 720 56.
    const ImVec2 fb = ImGui::GetIO().DisplayFramebufferScale;
    auto line = [&](const char *name, const Rect &r) {
        // A pane without an image has an empty rectangle and gets no line.
        if (!r.valid()) return;
        std::printf("pane %s %d %d %d %d\n", name, int(r.min.x * fb.x), int(r.min.y * fb.y),
                    int((r.max.x - r.min.x) * fb.x), int((r.max.y - r.min.y) * fb.y));
    };
    for (int i = 0; i < 3; ++i) line(names[i], rects_[i]);
    line("legend", legend_rect_);
    std::printf("range %.3f %.3f\n", display_.range_min, display_.range_max);
    std::fflush(stdout);
}

// Reads an optional number, mostly a time limit. An argument that is present must be numeric, as
// std::stod throws otherwise.
double arg_or(const ScriptCommand &c, size_t i, double fallback) {
    return i < c.args.size() ? std::stod(c.args[i]) : fallback;
}

// Runs one script command; returns true when it is done. fail gets a reason to stop.
bool Viewer::script_step(const ScriptCommand &c, bool first_time, std::string *fail) {
    // Static because the function returns between window frames and is called again for the same
    // command. One start time is enough, as one command runs at a time and first_time sets it
    // anew.
    static Clock::time_point started;
    if (first_time) started = Clock::now();
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string &n = c.name;
    // Sets the reason once the limit has passed. Callers then return false, and run() looks at the
    // reason before it looks at the result, so the script ends there.
    auto timed_out = [&](double limit) {
        if (waited <= limit) return false;
        *fail = n + " timed out after " + std::to_string(int(limit)) + " s";
        return true;
    };
    const SessionStatus st = session_.status();
    if (n == "refresh") {
        // Commands for the camera session follow this pattern: the request goes out on the first
        // call, and later calls only ask whether the session has finished. Without the first_time
        // test it would be sent again in each window frame.
        if (first_time) session_.refresh();
        return session_.idle();
    }
    if (n == "wait-cameras") {
        // With hot-plug the list follows the bus by itself; without, it is listed again.
        const bool list = !st.hotplug && (first_time || (session_.idle() && waited > 0.5));
        // After the first listing, another is requested only once half a second has passed and the
        // last one is finished, so requests do not pile up.
        if (list) session_.refresh();
        if (session_.cameras().size() >= size_t(std::stoi(c.args[0]))) return true;
        timed_out(arg_or(c, 1, 10));
        return false;
    }
    if (n == "open") {
        if (first_time) {
            // Takes the session's current list and not cams_, which controls_ui may not have
            // refreshed yet.
            const auto cams = session_.cameras();
            const int i = std::stoi(c.args[0]);
            if (i < 0 || size_t(i) >= cams.size()) {
                *fail = "no camera " + c.args[0];
                return false;
            }
            // Moves the highlight in the camera list to the camera the script opens.
            selected_ = i;
            session_.open(cams[size_t(i)], true);
        }
        return session_.idle();
    }
    if (n == "close" || n == "start" || n == "stop") {
        if (first_time) {
            if (n == "close") session_.close();
            if (n == "start") session_.start();
            if (n == "stop") session_.stop();
        }
        return session_.idle();
    }
    if (n == "wait-frames") {
        const uint64_t want = uint64_t(std::stoll(c.args[0]));
        // The frame must also have reached the panes.
        if (st.frames >= want && frame_ && frame_->frame_number >= want) return true;
        // The default limit grows with the count: 50 frames get 10 + 50 / 10 = 15 s.
        timed_out(arg_or(c, 1, 10 + double(want) / 10));
        return false;
    }
    if (n == "wait-error") {
        static uint64_t seen_before = 0;
        // Remembers the count at the start, so errors from before are not counted. An error still
        // standing in last_error ends the wait too, even if an earlier command caused it.
        if (first_time) seen_before = st.errors_seen;
        if (st.errors_seen > seen_before || (!st.last_error.empty() && waited > 0)) return true;
        timed_out(arg_or(c, 0, 15));
        return false;
    }
    if (n == "wait-state") {
        const std::string &want = c.args[0];
        // Any word other than "none" and "idle" waits for capturing.
        const CamState s = want == "none"   ? CamState::NoCamera
                           : want == "idle" ? CamState::Idle
                                            : CamState::Capturing;
        // The session must be idle as well, so a request still waiting cannot change the state
        // right after the script goes on.
        if (st.state == s && session_.idle()) return true;
        timed_out(arg_or(c, 1, 15));
        return false;
    }
    if (n == "wait-ui") {
        static uint64_t until = 0;
        // Counts from the window frame just finished: "wait-ui 5" at frame 100 ends at frame 105.
        if (first_time) until = ui_frames_ + uint64_t(std::stoll(c.args[0]));
        return ui_frames_ >= until;
    }
    if (n == "wait-seconds") {
        static Clock::time_point until;
        if (first_time)
            until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::stod(c.args[0])));
        return Clock::now() >= until;
    }
    if (n == "range") {
        display_.range_min = std::stof(c.args[0]);
        display_.range_max = std::stof(c.args[1]);
        session_.set_display(display_);
        return true;
    }
    if (n == "gray-max") {
        // "auto": the range follows the frames again; a value takes it by hand.
        display_.gray_auto = c.args[0] == "auto";
        if (!display_.gray_auto) display_.gray_max = std::stof(c.args[0]);
        session_.set_display(display_);
        return true;
    }
    if (n == "colour") {
        colour_by_distance_ = c.args[0] == "distance";
        cloud_dirty_ = true;
        return true;
    }
    if (n == "hover") {
        const Pane p = c.args[0] == "depth"  ? Pane::Depth
                       : c.args[0] == "gray" ? Pane::Gray
                                             : Pane::Cloud;
        // The two numbers are fractions of the pane, so 0.5 0.5 is its centre at any window size.
        // run() applies them in each window frame until another hover command replaces them.
        forced_hover_ = std::make_pair(p, ImVec2(std::stof(c.args[1]), std::stof(c.args[2])));
        return true;
    }
    if (n == "orbit") {
        // The numbers stand for mouse movement, as in a drag with the left button.
        orbit_.orbit(std::stof(c.args[0]), std::stof(c.args[1]));
        cloud_dirty_ = true;
        return true;
    }
    if (n == "record" || n == "record-stop") {
        if (first_time) {
            if (n == "record") {
                // Writes into the input field's buffer, so the window shows the path too. A longer
                // path is cut at 255 characters.
                std::snprintf(record_path_, sizeof record_path_, "%s", c.args[0].c_str());
                session_.record_start(record_path_);
            } else
                session_.record_stop();
        }
        if (!session_.idle()) return false;
        // Asks for the status again, because st was read before the recording was requested and
        // would still lack its file.
        if (n == "record" && session_.status().recording_file.empty())
            *fail = "the recording did not start";
        return true;
    }
    if (n == "integration") {
        if (first_time) session_.set_integration_time(std::stoi(c.args[0]));
        return session_.idle();
    }
    if (n == "framebuffer") {
        if (first_time) session_.set_frame_buffer(std::stoi(c.args[0]));
        return session_.idle();
    }
    if (n == "filter") {
        if (first_time) {
            const Filter f = c.args[0] == "undistort"   ? Filter::Undistort
                             : c.args[0] == "amplitude" ? Filter::MinAmplitude
                                                        : Filter::Saturation;
            // A filter named without a value gets 0. Any second word other than "on" switches it
            // off.
            session_.set_filter(f, c.args[1] == "on", int(arg_or(c, 2, 0)));
        }
        return session_.idle();
    }
    if (n == "screenshot") {
        // Once the frame shown carries the colours of the current settings; taken after the
        // next window frame is drawn (see run()).
        if (frame_ && !(frame_->colours == display_)) {
            timed_out(5);
            return false;
        }
        return true;
    }
    if (n == "snapshot") {
        const std::string r = snapshot(c.args[0]);
        std::printf("snapshot: %s\n", r.c_str());
        if (r.rfind("saved", 0) != 0) *fail = r;
        return true;
    }
    if (n == "status") {
        print_status("status");
        return true;
    }
    return true;  // quit is handled by run()
}

// The window loop. Each round takes input, builds and draws the window, reads back a requested
// screenshot, swaps, measures the time and then advances the script. Returns 0 when all went well,
// 3 when a script command failed and 4 when a screenshot could not be written.
int Viewer::run(std::vector<ScriptCommand> script, bool scripted) {
    // The script's position, with first telling whether the command there has yet to be called.
    size_t pc = 0;
    bool first = true;
    int exit_code = 0;
    std::string pending_screenshot;
    auto last = Clock::now();
    while (!glfwWindowShouldClose(window_)) {
        // A script runs as fast as window frames can be drawn. Otherwise the loop sleeps until
        // there is input, or for 1/60 s at most, so new camera frames appear without the mouse
        // moving.
        if (scripted)
            glfwPollEvents();
        else
            glfwWaitEventsTimeout(1.0 / 60.0);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // Placed after the GLFW backend, which writes the real mouse position, and before
        // ImGui::NewFrame, which reads it. The rectangle is from the previous window frame: with
        // edges at 360 and 680, a fraction of 0.25 gives x = 440.
        if (forced_hover_) {
            const Rect &r = rects_[int(forced_hover_->first)];
            if (r.valid())
                ImGui::GetIO().MousePos =
                    ImVec2(r.min.x + (r.max.x - r.min.x) * forced_hover_->second.x,
                           r.min.y + (r.max.y - r.min.y) * forced_hover_->second.y);
        }
        ImGui::NewFrame();
        frame_ui();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window_, &fw, &fh);
        // In framebuffer pixels, which differ from window units on a scaled display.
        glViewport(0, 0, fw, fh);
        glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Requested by the script in an earlier window frame, so the picture includes the settings
        // changed before it.
        if (!pending_screenshot.empty()) {
            const std::string err = screenshot(pending_screenshot);
            if (err.empty()) {
                std::printf("screenshot: %s\n", pending_screenshot.c_str());
                print_panes();
            } else {
                std::fprintf(stderr, "yvtof-viewer: screenshot %s: %s\n",
                             pending_screenshot.c_str(), err.c_str());
                // A failed screenshot is remembered for the exit code, but the script goes on.
                exit_code = 4;
            }
            pending_screenshot.clear();
        }
        glfwSwapBuffers(window_);

        if (files_written_) last = Clock::now();  // writing files is not a stall of the window
        files_written_ = false;
        const auto now = Clock::now();
        // The counter is still 0, 1 and 2 for the first three window frames, so measuring starts
        // with the fourth.
        if (ui_frames_ > 2)  // the first frames build fonts and textures
            longest_ui_ms_ = std::max(
                longest_ui_ms_, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++ui_frames_;

        // One script command at a time, each over as many window frames as it needs.
        while (pc < script.size()) {
            const ScriptCommand &c = script[pc];
            // Leaves at once, without another window frame. A screenshot before it is already
            // written by then, as that command ends the inner loop and is served before the script
            // resumes.
            if (c.name == "quit") {
                print_status("final");
                return exit_code;
            }
            if (first) std::printf("script: line %d: %s\n", c.line, c.name.c_str());
            std::string fail;
            const bool done = script_step(c, first, &fail);
            if (!fail.empty()) {
                std::fprintf(stderr, "yvtof-viewer: script line %d: %s\n", c.line, fail.c_str());
                print_status("final");
                return 3;
            }
            // The next call is a first call exactly when this command is done; an unfinished one
            // is called again with first_time false.
            first = done;
            // Leaves the script until the next window frame, so the window keeps drawing and
            // answering while a command waits.
            if (!done) break;
            if (c.name == "screenshot") {
                pending_screenshot = c.args[0];
                ++pc;
                break;  // drawn and read back in the next window frame
            }
            ++pc;
        }
        std::fflush(stdout);
    }
    return exit_code;
}

void glfw_error(int code, const char *text) {
    std::fprintf(stderr, "yvtof-viewer: GLFW error %d: %s\n", code, text);
}

}  // namespace

// Reads the options, turns them into a script, then starts the library, GLFW and ImGui in that
// order and ends them in reverse. Exits with 2 for an unreadable or wrong script, 5 when there is
// no window, and otherwise with what run() returns.
int main(int argc, char **argv) {
    Options opt;
    CLI::App app{"yvtof-viewer: live distance, gray and point-cloud views of a yvtof camera"};
    app.add_option("--open", opt.open_index, "open the N-th listed camera (0-based) at start");
    app.add_option("--frames", opt.frames, "with --open: wait for N frames (then --screenshot)");
    app.add_option("--screenshot", opt.screenshot, "write the window as PNG once the frames came");
    app.add_flag("--quit", opt.quit, "quit when the options' steps are done");
    app.add_option("--script", opt.script_file, "run the commands of FILE (see the README)");
    app.add_option("--log", opt.log_file, "write the library's log to FILE (default: no log file)");
    app.add_flag("-v,--verbose", opt.verbose,
                 "show the library's warnings and errors on stderr (default: none; the events "
                 "pane shows what happens)");
    app.add_option("--width", opt.width, "window width")->check(CLI::Range(640, 8192));
    app.add_option("--height", opt.height, "window height")->check(CLI::Range(480, 8192));
    app.add_option("--near", opt.range_min, "distance colour range: near end, metres");
    app.add_option("--far", opt.range_max, "distance colour range: far end, metres");
    // This macro returns from main by itself after --help or a wrong option, before anything has
    // been started.
    CLI11_PARSE(app, argc, argv);

    std::string script_text;
    if (!opt.script_file.empty()) {
        std::ifstream in(opt.script_file);
        if (!in) {
            std::fprintf(stderr, "yvtof-viewer: cannot read %s\n", opt.script_file.c_str());
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        script_text = ss.str();
    }
    // The steps of the options follow those of the script file, so a quit in the file ends the run
    // before them.
    script_text +=
        yvview::script_from_options(opt.open_index, opt.frames, opt.screenshot, opt.quit);
    std::vector<yvview::ScriptCommand> script;
    std::string script_error;
    // Parsed before the library or a window is started, so a mistake in the script leaves nothing
    // to undo.
    if (!yvview::parse_script(script_text, &script, &script_error)) {
        std::fprintf(stderr, "yvtof-viewer: script %s\n", script_error.c_str());
        return 2;
    }
    // Decides the pace only. Options such as --open without --quit still run as a script, but in a
    // window that waits for input as usual.
    const bool scripted = !opt.script_file.empty() || opt.quit;

    // No log file unless asked: the library appends to the path it is given. The terminal
    // gets the library's log only with -v (or YVTOF_LOG_LEVEL), on stderr; the events pane
    // tells what happens. A camera's working files go to the cache folder.
    ::setenv("YVTOF_LOG_LEVEL", opt.verbose ? "wrn" : "none", 0);
    // The environment is prepared before yvtof_init so that it is in place when the library
    // starts. The 0 passed to setenv leaves a log level that the user has already set.
    yvtool::prepare_library_environment();
    yvtof_init(opt.log_file.empty() ? "/dev/null" : opt.log_file.c_str());

    // GLFW allows this before glfwInit, and set here it also reports why glfwInit itself failed.
    glfwSetErrorCallback(glfw_error);
    if (!glfwInit()) {
        yvtof_uninit();
        return 5;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow *window = glfwCreateWindow(opt.width, opt.height, "yvtof-viewer", nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        yvtof_uninit();
        return 5;
    }
    // GL calls need a current context, so this precedes the ImGui backend and the first texture
    // upload.
    glfwMakeContextCurrent(window);
    // With 1 each swap waits for the display's refresh; a script does not wait for it.
    glfwSwapInterval(scripted ? 0 : 1);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini beside the user's files
    ImGui::StyleColorsDark();
    // The true lets the backend install its own GLFW callbacks, through which ImGui gets mouse and
    // keyboard input.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // GLSL 1.30 is the shader version that belongs to the OpenGL 3.0 context requested above.
    ImGui_ImplOpenGL3_Init("#version 130");

    int rc = 0;
    {
        Viewer viewer(window, opt);
        rc = viewer.run(std::move(script), scripted);
    }  // textures and the camera session go before the context
    // The backends go before the ImGui context they are attached to, and the window goes last
    // because its GL context is needed to free the renderer's objects.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    yvtof_uninit();
    return rc;
}
