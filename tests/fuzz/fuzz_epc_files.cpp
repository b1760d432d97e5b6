// Fuzz target: the epc engine's calibration files and "./config.txt", through the readers'
// byte entries. The first byte picks the reader (and the calibration set); the rest is the
// file. One engine serves every input, as one camera's engine reads its files again at a
// reload; each reader must stay inside the bytes given and inside the engine's tables.
#include <cstring>

#include "adapter_config.h"
#include "calibration.h"
#include "epc_engine.h"
#include "fuzz_support.h"
#include "yv_log.h"

namespace {

epc::EpcEngine *engine() {
    static epc::EpcEngine *e = [] {
        yv_log_disable();
        return epc::engineCreate();
    }();
    return e;
}

bool terminated(const char *name, size_t size = epc::kCalibNameSize) {
    return strnlen(name, size) < size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    epc::EpcEngine *e = engine();
    FUZZ_CHECK(e != nullptr);
    fuzz::Input in(data, size);
    const uint8_t how = in.u8();
    const int set = (how >> 4) & 1;
    size_t len = 0;
    switch (how % 6) {
        case 0: {
            const uint8_t *b = in.bytes(in.left(), &len);
            int32_t offset = 0, temp = 0;
            double step = 0;
            const int r = epc::calibrationParseParamRecord(b, len, &offset, &temp, &step);
            FUZZ_CHECK(r == 0 || r == -1);
            FUZZ_CHECK((r == -1) == (len < 16));
            break;
        }
        case 1: {
            const char *b = reinterpret_cast<const char *>(in.bytes(in.left(), &len));
            FUZZ_CHECK(epc::calibrationParseDRNU_LUT(e, set, b, len) == 0);
            break;
        }
        case 2: {
            const uint8_t *b = in.bytes(in.left(), &len);
            const int r = epc::calibrationParseDistanceImages(e, set, b, len);
            FUZZ_CHECK(r == 0 || r == -1);
            break;
        }
        case 3: {
            const char *b = reinterpret_cast<const char *>(in.bytes(in.left(), &len));
            FUZZ_CHECK(epc::calculateParseGainOffset(e, b, len, e->calibration.grayScaleGain,
                                                     e->calibration.grayScaleOffset, "fuzz") == 0);
            break;
        }
        case 4: {
            const char *b = reinterpret_cast<const char *>(in.bytes(in.left(), &len));
            FUZZ_CHECK(epc::configParseParameters(e, b, len) == 0);
            break;
        }
        default: {
            // File names from any wafer and chip identifiers fit their buffers.
            epc::configSetWaferID(e, in.u16());
            epc::configSetChipID(e, in.u16());
            char name[epc::kTableNameSize + 8];
            std::memset(name, 'x', sizeof name);
            epc::calibrationGetDistanceImagesName(e, name, set);
            FUZZ_CHECK(terminated(name));
            epc::calibrationGetParamName(e, name, set);
            FUZZ_CHECK(terminated(name));
            epc::calibrationGetDRNU_LUTName(e, name, set);
            FUZZ_CHECK(terminated(name));
            // The gray and FLIM names are longer: whole in their own size, never cut.
            epc::calibrationGetGrayscaleName(e, name);
            FUZZ_CHECK(terminated(name, epc::kTableNameSize) && std::strstr(name, ".txt"));
            epc::calibrationGetFlimName(e, name, set);
            FUZZ_CHECK(terminated(name, epc::kTableNameSize) && std::strstr(name, ".txt"));
            break;
        }
    }
    return 0;
}
