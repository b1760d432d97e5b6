"""What the library knows of a delivered frame besides its bytes (Frame.meta)."""
from dataclasses import dataclass
from typing import Tuple


@dataclass(frozen=True)
class FrameMeta:
    """One frame's metadata, as the C record yvtof_frame_meta_t holds it.

    Times are nanoseconds, taken when the USB transfers carrying the frame's first and last
    bytes completed: *_mono_ns on the monotonic clock (time.monotonic_ns()), *_wall_ns on
    the wall clock (time.time_ns()).
    """

    frame_idx: int  # the frame's index, as Frame.index
    header_seq: int  # sequence number of the stream header that began the frame
    lost_before: int  # frames discarded or dropped since the frame delivered before
    first_byte_mono_ns: int
    complete_mono_ns: int
    first_byte_wall_ns: int
    complete_wall_ns: int
    temps: Tuple[int, int, int, int]  # the four temperature readings of the stream header
    intg_time_us: int  # epc cameras: integration time in force (microseconds), else 0
    mod_freq_khz: int  # epc cameras: modulation frequency in force (kHz), else 0
