// Checksums and digests: CRC-32, Adler-32 and the internet checksum computed here, MD5 and the
// SHA family through libcrypto, HMAC built on those digests, and the `checksum` native.
//
// The digest algorithms are fetched from libcrypto once at start-up; one that cannot be had, or
// a libcrypto call that fails, raises internal feature-na: a digest is never answered with bytes
// that were not computed.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::checksum {

// The method words, in the order they are made (their index is a Method).
enum Method : int32_t {
    M_TCP, M_MD5, M_SHA1, M_CRC32, M_ADLER32, M_SHA256, M_SHA384, M_SHA512, M_HASH, METHOD_COUNT
};

// Method ids (the numbering digests and their sizes are asked by).
enum Id : int32_t { ID_TCP, ID_CRC32, ID_MD5, ID_SHA1, ID_SHA256, ID_SHA384, ID_SHA512 };

constexpr uint32_t DIGEST_ROOM = 64;  // the longest digest (sha512)

// Start-up: the method words' symbols.
void init_methods();

// The method of a symbol id (compared case-folded), or -1 for a word that names none.
int32_t method_of_symbol(int32_t symbol);
// The id of a method; adler32 and hash have none (asking for it is a fault of the caller).
int32_t method_id(int32_t method);
// Digest bytes of an id: 0 for tcp and crc32.
uint32_t digest_size(int32_t id);

// The checksums, as the signed integers the language sees.
int32_t crc32(const uint8_t* data, size_t length);
int32_t tcp(const uint8_t* data, size_t length);
int32_t adler32(const uint8_t* data, size_t length);

// The digest of id into out (DIGEST_ROOM bytes); answers its length. An id without a digest
// raises script invalid-arg with the id.
uint32_t digest(const uint8_t* data, size_t length, int32_t id, uint8_t* out);
// The HMAC of the data under the key with the digest of id, into out; answers its length.
uint32_t hmac(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length,
              int32_t id, uint8_t* out);
// The same by method: a method without a digest prints why and answers an empty result (0).
uint32_t hmac_for(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length,
                  int32_t method, uint8_t* out);
// The `hash` method with a table size: not implemented; prints so and answers 0.
int32_t hash_sized(const uint8_t* data, size_t length, int32_t size);

// The native (natives table calling convention).
void checksum_(bool check, const int32_t* refinements);

}  // namespace zem::checksum
