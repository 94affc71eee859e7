#include "imaging/vp8_common.hpp"
#include "imaging/webp.hpp"

namespace zem::webp {
std::vector<uint8_t> encode_lossy(const uint32_t*, int32_t, int32_t, int, size_t) { return {}; }
}
