/** @file
 * yvtof_vcam.h - the virtual camera: simulated yvtof cameras on a simulated USB bus, reached
 * through the libusb-1.0 API. Programs linked against the virtual bus (or run with the
 * drop-in libusb-1.0.so.0 of vcam/ first on LD_LIBRARY_PATH) see the plugged cameras as USB
 * devices. Every call may be made from any thread.
 */
#ifndef YVTOF_VCAM_H
#define YVTOF_VCAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A plugged virtual camera; owned by the bus until unplugged. */
typedef struct yvtof_vcam yvtof_vcam_t;

/** Lens of a scene camera at its frame size: pinhole intrinsics in pixels and the radial (k1,
 * k2, k3) and tangential (p1, p2) distortion the host's lens undistortion inverts. The
 * layout of yvtof_lens_param_t. */
typedef struct yvtof_vcam_lens {
    double cx;      /**< principal point, x, in pixels */
    double cy;      /**< principal point, y, in pixels */
    double fx;      /**< focal length along x, in pixels */
    double fy;      /**< focal length along y, in pixels */
    double k1;      /**< radial distortion, r^2 term */
    double k2;      /**< radial distortion, r^4 term */
    double p1;      /**< tangential distortion, first */
    double p2;      /**< tangential distortion, second */
    double k3;      /**< radial distortion, r^6 term */
    int32_t width;  /**< image width the parameters are for */
    int32_t height; /**< image height the parameters are for */
} yvtof_vcam_lens_t;

#define YVTOF_VCAM_SPEED_FULL 2 /**< full speed (12 Mbit/s) */
#define YVTOF_VCAM_SPEED_HIGH 3 /**< high speed (480 Mbit/s) */

/** Description of a virtual camera: what yvtof_vcam_config_parse makes of
 * "PRODUCT,key=value,..." (the keys are in docs/virtual-camera.md). */
typedef struct yvtof_vcam_config {
    char product[32];   /**< "YV-T0-320": the middle field picks the chip driver */
    char vendor[32];    /**< vendor text (parameter 2) */
    uint8_t serial[18]; /**< serial bytes (parameter 5) */
    uint8_t serial_len; /**< bytes of serial in use */
    uint8_t bus;        /**< USB bus number */
    uint8_t port;       /**< USB port number */
    uint8_t speed;      /**< YVTOF_VCAM_SPEED_HIGH (default) or _FULL */
    double fps;         /**< frames per second; 0 = as fast as the host takes them */
    uint32_t chunk;     /**< payload bytes per stream chunk */
    double distance;    /**< scene: distance of the plane in metres */
    double amplitude;   /**< scene: amplitude in [0, 1) */
    double tilt_x;      /**< scene: metres of distance added per pixel column */
    double tilt_y;      /**< scene: metres of distance added per pixel row */
    uint16_t format;    /**< frame format code in the stream header */
    uint16_t width;     /**< frame width in pixels (0 = the driver's default in the header) */
    uint16_t height;    /**< frame height in pixels (0 = the driver's default in the header) */
    uint16_t wafer;     /**< sensor wafer ID (parameter 7) */
    uint16_t chip;      /**< sensor chip ID (parameter 7) */
    uint16_t version;   /**< sensor part version (parameter 7) */
    uint8_t iface0busy; /**< interface 0 is taken by another program */
    uint8_t noaccess;   /**< the user may not open the device (no udev rule): open fails */

    /** The four temperature readings of every stream header. */
    int16_t temps[4];
    /** Readings answered to PARAM_TEMP, and how many of them (1..4). */
    int16_t devtemp[4];
    uint8_t devtemp_count; /**< readings of devtemp answered */
    /** epc: 1 = the scene is a flat plane z = distance + tilt_x x + tilt_y y (metres). */
    uint8_t plane;
    uint32_t unplug_after; /**< the camera drops off the bus after this many frames; 0 = never */
    /** Storage (flash store and calibration bundle). */
    uint8_t fw_count; /**< images stored at plug, described by fw[] */
    struct {
        uint8_t type;     /**< image type */
        uint16_t version; /**< image version */
        uint32_t size;    /**< bytes of a generated image (pattern of type and version) */
    } fw[8];              /**< images stored at plug */
    char flash_dir[256];  /**< non-empty: the flash store lives in this folder */
    uint32_t erase_ms;    /**< how long an erase answers "erasing" */
    /** Combined calibration file packed into the stored bundle; "none": no bundle; empty: an
     * E1 camera holds its own calibration set, T0 and E2 cameras none. */
    char calib_file[256];

    /** A world of objects seen through the lens (docs/virtual-camera.md): a built-in scene
     * ("room", "plane", "steps", "far") or a scene file. Empty: the frames of distance,
     * amplitude, tilt_x, tilt_y and plane above, exactly as ever. */
    char scene[256];
    uint64_t seed;    /**< noise seed: the same seed, the same frames */
    double noise;     /**< scale of the sensor noise (1: the sensor's own); 0: exact samples */
    double reflect;   /**< reflectivity of the built-in plane scene */
    uint8_t lens_set; /**< 1: lens is the camera's; 0: the product's lens at the frame size */
    yvtof_vcam_lens_t lens; /**< the camera's lens when lens_set */
    /** Frame clock: with phase_set, frames are taken on a free-running clock, at the times
     * that lie phase_ms after a whole number of frame periods since the host's monotonic
     * clock began (cameras whose clocks differ); without it, counted from the capture start. */
    uint8_t phase_set;
    double phase_ms; /**< see phase_set */
} yvtof_vcam_config_t;

/** Defaults for a product ("YV-T0-320" when NULL): bus 1, port 1, high speed, 30 fps,
 * 1.5 m at amplitude 0.5, the frame size and format of the product's chip. */
void yvtof_vcam_config_default(yvtof_vcam_config_t *cfg, const char *product);
/** Parses "PRODUCT,key=value,..." over the defaults of PRODUCT. 1 on success, 0 on a bad
 * description (unknown key or value). */
int yvtof_vcam_config_parse(yvtof_vcam_config_t *cfg, const char *desc);
/** The same, with the reason of a refusal in err (err_len bytes, NUL-terminated): the bad
 * item, or a scene file's name, line and reason. */
int yvtof_vcam_config_parse_err(yvtof_vcam_config_t *cfg, const char *desc, char *err, int err_len);

/** Plugs a camera into the virtual bus; it appears at cfg->bus / cfg->port. */
yvtof_vcam_t *yvtof_vcam_plug(const yvtof_vcam_config_t *cfg);
/** Plugs a camera that plays back a recording made with yvtof_rec_start (".yvr"): it answers
 * with the recorded identity, parameters and registers, and each capture streams the
 * recorded bytes again, byte for byte. options: "loop=1" (start over at the end),
 * "pace=fast" (as fast as the host reads; default "pace=recorded": the recorded arrival
 * times), "bus=N", "port=N" (default: the recorded location), comma-separated; NULL for none.
 * NULL on failure, with the reason in err (a truncated or corrupted file is refused). */
yvtof_vcam_t *yvtof_vcam_plug_recording(const char *path, const char *options, char *err,
                                        int err_len);
/** Recorded transfers handed out by a playing camera since its capture started. */
uint64_t yvtof_vcam_playback_transfers(yvtof_vcam_t *cam);
/** CPU seconds the camera model has spent answering this camera's transfers (on the threads
 * that handle libusb events: in a host program, its USB event threads). */
double yvtof_vcam_model_cpu_seconds(yvtof_vcam_t *cam);
/** Pulls the camera off the bus (transfers in flight complete with NO_DEVICE) and frees it. */
void yvtof_vcam_unplug(yvtof_vcam_t *cam);
/** Unplugs every camera (test teardown). */
void yvtof_vcam_unplug_all(void);
/** Moves a plugged camera to another port (it re-enumerates there). */
int yvtof_vcam_move(yvtof_vcam_t *cam, uint8_t bus, uint8_t port);

/** Scene of the synthetic frames. */
void yvtof_vcam_set_scene(yvtof_vcam_t *cam, double distance, double amplitude, double tilt_x,
                          double tilt_y);
/** Frame rate from the next frame on; 0: as fast as the host takes them. */
void yvtof_vcam_set_fps(yvtof_vcam_t *cam, double fps);
/** Bulk data withheld while 1 (the camera stays silent). */
void yvtof_vcam_set_silent(yvtof_vcam_t *cam, int silent);

/** Faults, each taking effect once unless said otherwise.
 * The stream protocol checks headers only (a Fletcher checksum modulo 255 over 34 bytes);
 * payload has no check, so a damaged payload byte always reaches the host unseen. Of the two
 * byte corruptions, CORRUPT_BYTE is one a header's checksum always sees; INVERT_BYTE inverts
 * the byte as it is, which the checksum cannot see on a 0x00 or 0xFF byte (the two are the
 * same value modulo 255). */
typedef enum yvtof_vcam_fault {
    YVTOF_VCAM_FAULT_STATUS_BUSY = 1,   /**< arg: the next arg status queries answer busy */
    YVTOF_VCAM_FAULT_CMD_FAIL,          /**< the next command fails with text (error text) */
    YVTOF_VCAM_FAULT_STATUS_OTHER_CMD,  /**< the next status names another command */
    YVTOF_VCAM_FAULT_SHORT_READ,        /**< the next read phase returns arg bytes fewer */
    YVTOF_VCAM_FAULT_CTRL_HANG,         /**< the next control transfer never completes */
    YVTOF_VCAM_FAULT_BULK_STALL,        /**< the bulk endpoint stalls (until clear-halt) */
    YVTOF_VCAM_FAULT_BULK_ERROR,        /**< the next bulk transfer fails (LIBUSB_TRANSFER_ERROR) */
    YVTOF_VCAM_FAULT_CORRUPT_BYTE,      /**< arg: stream offset (from now) of a byte inverted, or
                                           its lowest bit flipped when it is 0x00 or 0xFF */
    YVTOF_VCAM_FAULT_DROP_CHUNK,        /**< the next chunk is not sent */
    YVTOF_VCAM_FAULT_BAD_CHECKSUM,      /**< the next header carries a wrong checksum */
    YVTOF_VCAM_FAULT_SKIP_HEADER_INDEX, /**< the next header index skips one value */
    YVTOF_VCAM_FAULT_GARBAGE,           /**< arg garbage bytes go out before the next chunk */
    YVTOF_VCAM_FAULT_UNPLUG_AFTER_FRAMES, /**< the camera drops off the bus after arg more frames */
    YVTOF_VCAM_FAULT_INVERT_BYTE,         /**< arg: stream offset (from now) of a byte inverted
                                             (XOR 0xFF) whatever its value */
    /** Storage faults. The calibration-bundle ones change the stored bundle until the next
     * yvtof_vcam_set_calib_* call. */
    YVTOF_VCAM_FAULT_CALIB_INVALID = 32,  /**< PARAM_INFO_CALIB reports no valid bundle */
    YVTOF_VCAM_FAULT_CALIB_WRONG_TYPE,    /**< content type byte 2 is not 1 (ZIP) */
    YVTOF_VCAM_FAULT_CALIB_TRUNCATED,     /**< the archive is cut in half (length says so) */
    YVTOF_VCAM_FAULT_CALIB_LENGTH_BEYOND, /**< the archive length exceeds the data sent */
    YVTOF_VCAM_FAULT_CALIB_HOSTILE,       /**< entries escaping the folder, links, devices, FIFO */
    YVTOF_VCAM_FAULT_CALIB_BOMB,          /**< arg 0: 300 MiB of zeros; arg 1: 1100 entries */
    YVTOF_VCAM_FAULT_CALIB_NO_FRAME,      /**< data-upload mode sends nothing */
    YVTOF_VCAM_FAULT_FLASH_WRONG_ACK_INDEX,    /**< expecting chunk arg, the ack names arg + 1 */
    YVTOF_VCAM_FAULT_FLASH_ERASE_FOREVER,      /**< erases never end */
    YVTOF_VCAM_FAULT_FLASH_CORRUPT_CHUNK,      /**< chunk arg arrives with a flipped byte */
    YVTOF_VCAM_FAULT_FLASH_CORRUPT_PAYLOAD,    /**< the next payload read fails its flash check */
    YVTOF_VCAM_FAULT_FLASH_UNPLUG_AFTER_CHUNKS /**< the camera drops off after arg more chunks */
} yvtof_vcam_fault_t;
/** Injects a fault with its argument (and text, for CMD_FAIL); 1 accepted, 0 refused. */
int yvtof_vcam_inject(yvtof_vcam_t *cam, yvtof_vcam_fault_t fault, int arg, const char *text);

/** What the host did to the camera. */
typedef enum yvtof_vcam_cmd_kind {
    YVTOF_VCAM_CMD_RESET = 0,       /**< resets */
    YVTOF_VCAM_CMD_PARAM_SET,       /**< parameter sets */
    YVTOF_VCAM_CMD_PARAM_GET_WRITE, /**< parameter gets, request phase */
    YVTOF_VCAM_CMD_PARAM_GET_READ,  /**< parameter gets, reply phase */
    YVTOF_VCAM_CMD_REG_WRITE,       /**< register writes */
    YVTOF_VCAM_CMD_REG_READ_WRITE,  /**< register reads, request phase */
    YVTOF_VCAM_CMD_REG_READ_READ,   /**< register reads, reply phase */
    YVTOF_VCAM_CMD_CAP_START,       /**< capture starts */
    YVTOF_VCAM_CMD_CAP_STOP,        /**< capture stops */
    YVTOF_VCAM_CMD_BIN,             /**< binary data (storage) commands */
    YVTOF_VCAM_CMD_STATUS,          /**< status queries */
    YVTOF_VCAM_CMD_UNKNOWN,         /**< requests the camera does not know */
    YVTOF_VCAM_CMD_KINDS            /**< number of kinds */
} yvtof_vcam_cmd_kind_t;
/** Commands of a kind the camera received since it was plugged. */
uint32_t yvtof_vcam_cmd_count(yvtof_vcam_t *cam, yvtof_vcam_cmd_kind_t kind);
/** Payload of the last command of a kind (up to cap bytes); returns its full length. */
int yvtof_vcam_last_payload(yvtof_vcam_t *cam, yvtof_vcam_cmd_kind_t kind, uint8_t *buf, int cap);
/** Register addr of register space target into *value; 1, or 0 for no such register. */
int yvtof_vcam_get_reg(yvtof_vcam_t *cam, uint8_t target, uint32_t addr, uint32_t *value);
/** Sets register addr of register space target as the host would; 1 or 0. */
int yvtof_vcam_set_reg(yvtof_vcam_t *cam, uint8_t target, uint32_t addr, uint32_t value);
/** Value of a parameter as last set or answered; returns its size, -1 when unknown. */
int yvtof_vcam_get_param(yvtof_vcam_t *cam, uint8_t id, uint8_t *val, int cap);
/** Device mode (PARAM_DEV_MODE) the camera is in. */
uint8_t yvtof_vcam_dev_mode(yvtof_vcam_t *cam);
/** Integration time the camera runs with. */
uint16_t yvtof_vcam_intg_time(yvtof_vcam_t *cam);
/** Resets of a target the camera received. */
uint32_t yvtof_vcam_reset_count(yvtof_vcam_t *cam, uint32_t target);
/** Frames sent whole since the camera was plugged. */
uint32_t yvtof_vcam_frames_sent(yvtof_vcam_t *cam);
/** 1 while the camera streams (between capture start and stop). */
int yvtof_vcam_is_streaming(yvtof_vcam_t *cam);
/** USB address of the camera's current enumeration. */
uint8_t yvtof_vcam_address(yvtof_vcam_t *cam);
/** Interface currently claimed by the host, -1 for none. */
int yvtof_vcam_claimed_interface(yvtof_vcam_t *cam);

/* ---- storage ---- */
/** Stores an image of type (replacing the one stored); 1 or 0. */
int yvtof_vcam_flash_set(yvtof_vcam_t *cam, uint8_t type, uint16_t version, const void *data,
                         size_t len);
/** Stored image of type: its size (up to cap bytes copied to buf), -1 when none. */
int64_t yvtof_vcam_flash_get(yvtof_vcam_t *cam, uint8_t type, uint16_t *version, void *buf,
                             size_t cap);
/** Removes the stored image of type. */
void yvtof_vcam_flash_clear(yvtof_vcam_t *cam, uint8_t type);
/** How long the next erases answer "erasing". */
void yvtof_vcam_set_erase_ms(yvtof_vcam_t *cam, uint32_t ms);
/** What the flash store saw of the host's transfers. */
typedef struct yvtof_vcam_flash_stats {
    uint32_t writes_done;     /**< images written whole */
    uint32_t chunks_taken;    /**< data packets accepted */
    uint32_t chunks_rejected; /**< data packets refused (CRC, length) */
    uint32_t payload_reads;   /**< payload exchanges of reads */
    uint32_t interleaved;     /**< other commands received during a write (its erase aside) */
} yvtof_vcam_flash_stats_t;
/** The flash store's counts into *stats; 1 or 0. */
int yvtof_vcam_flash_stats(yvtof_vcam_t *cam, yvtof_vcam_flash_stats_t *stats);
/** The stored calibration bundle: a combined calibration file packed as "calib_and_param.bin"
 * into a ZIP behind the 17-byte header, or the bundle bytes as sent (valid: the flag of
 * PARAM_INFO_CALIB). 1 or 0. */
int yvtof_vcam_set_calib_combined(yvtof_vcam_t *cam, const void *data, size_t len);
/** The stored calibration bundle as the bytes sent (valid: the flag of PARAM_INFO_CALIB); 1 or 0.
 */
int yvtof_vcam_set_calib_raw(yvtof_vcam_t *cam, const void *data, size_t len, int valid);
/** Bundle frames sent in data-upload mode. */
uint32_t yvtof_vcam_calib_uploads(yvtof_vcam_t *cam);

/** Checks a frame of an OPT8241 camera (T0): 1 when every 16-bit word carries the signature
 * of one and the same frame the camera sent, with that frame's counter in *counter. */
int yvtof_vcam_frame_check(const void *frame, size_t len, uint32_t *counter);
/** Expected amplitude and phase codes of pixel (x, y) of the current scene (T0). */
int yvtof_vcam_expected_codes(yvtof_vcam_t *cam, int x, int y, uint16_t *amplitude,
                              uint16_t *phase);

/* ---- epc cameras (E1: epc660, E2: epc635) ---- */

/** Temperature readings carried by the following stream headers; the camera's distances
 * drift with their mean. */
void yvtof_vcam_set_temps(yvtof_vcam_t *cam, const int16_t temps[4]);
/** True distance (metres) and amplitude (the amplitude code a host computes, before the ADC
 * clips) of pixel (x, y) of the image decoded from the frames the camera now sends. 1 on
 * success, 0 for a camera that is not epc or a pixel outside the frame. */
int yvtof_vcam_expected_distance(yvtof_vcam_t *cam, int x, int y, float *metres);
/** The amplitude of pixel (x, y), as yvtof_vcam_expected_distance. */
int yvtof_vcam_expected_amplitude(yvtof_vcam_t *cam, int x, int y, float *amplitude);
/** Writes the camera's calibration set (named after its wafer and chip) into dir, creating
 * dir when missing. Returns the number of files written, -1 on failure or for a camera that
 * is not epc. */
int yvtof_vcam_calib_write(yvtof_vcam_t *cam, const char *dir);

/* ---- scene cameras (docs/virtual-camera.md) ---- */

/** Gives a plugged camera a world from its next frame on: a built-in scene ("room", "plane",
 * "steps", "far") or a scene file (set_scene_file), or the text of a scene (set_scene_text).
 * 1 on success; 0 with the reason in err (a file's name, its line and what is wrong), the
 * camera's frames unchanged. yvtof_vcam_set_scene returns a camera to the plain plane. */
int yvtof_vcam_set_scene_file(yvtof_vcam_t *cam, const char *scene, char *err, int err_len);
/** A world from the text of a scene file, as yvtof_vcam_set_scene_file. */
int yvtof_vcam_set_scene_text(yvtof_vcam_t *cam, const char *text, char *err, int err_len);
/** The lens a scene camera's world is seen through, at the size of the image its driver
 * decodes (epc: the calibrated window). 1, or 0 for a camera without world. */
int yvtof_vcam_lens(yvtof_vcam_t *cam, yvtof_vcam_lens_t *lens);
/** Truth of a scene camera's frame per pixel of the decoded image, row-major: the radial
 * distance in metres (of the return an ideal camera measures, unwrapped), the amplitude code
 * before the ADC clips (OPT8241: 4096 is gray 1), the 3-D point (three floats x, y, z in the
 * camera frame: x right, y down, z forward) and the index of the object hit in the scene's
 * order (-1: nothing). frame: the frame counter of the stream header (frame_idx of the frame
 * info) of one of the last 65536 frames, or -1 for the frame now being sent. Each array may be
 * NULL; pixels is the room of each (points: 3 x pixels floats). Returns width x height (also
 * in *width, *height when not NULL), 0 for a camera without world or when pixels is too
 * small. */
int yvtof_vcam_expected_frame(yvtof_vcam_t *cam, int64_t frame, float *distance, float *amplitude,
                              float *points, int32_t *objects, int pixels, int *width, int *height);

#ifdef __cplusplus
}
#endif

#endif /* YVTOF_VCAM_H */
