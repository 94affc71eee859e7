// The aligned variant: records of little-endian 32-bit words.
#include "zembin/decoder.hpp"
#include "zembin/zembin.hpp"

namespace zem::zembin {

void decode_records(Decoder& d, bool symbols) { d.invalid(); }

}  // namespace zem::zembin
namespace zem::zembin {
Cell* encode(const Cell* value) { return encode_cp(value); }
}
