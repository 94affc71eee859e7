/*
 * Computes checksums, digests and keyed digests of strings, binaries and file contents. checksum_
 * checks the arguments on the stack, turns the method word into a method number and picks the
 * path: plain sums give an integer, digests and HMACs a binary. Digests with and without a key all
 * go through digest_pieces, which hashes several pieces as if they were joined. The method symbols
 * must be set by init_methods before a method word can be recognised; the CRC table and the
 * libcrypto digests are made at first use.
 */
#include "evaluator/checksum.hpp"

#include <openssl/evp.h>

#include <cassert>
#include <cstring>
#include <string>

#include "datatypes/binary.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/host/file_io.hpp"
#include "runtime/fire.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::checksum {

namespace {

// A method's number is its index here, so the order must match the M_ constants that checksum_ and
// method_id compare with.
constexpr const char* method_names[METHOD_COUNT] = {"tcp",     "md5",    "sha1",   "crc32", "adler32",
                                                     "sha256", "sha384", "sha512", "hash"};
int32_t method_symbols[METHOD_COUNT] = {};

// The digest ids from ID_MD5 on, with their libcrypto names and sizes.
constexpr int32_t DIGESTS = 5;
// Names, sizes and fetched digests are all indexed by id - ID_MD5, so their order must follow the
// ids.
constexpr const char* digest_names[DIGESTS] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
constexpr uint32_t digest_sizes[DIGESTS] = {16, 20, 32, 48, 64};
EVP_MD* digests[DIGESTS] = {};

uint32_t crc_table[256];
bool crc_table_made = false;

// Entry k is the result of shifting byte k through eight bit steps, lowest bit first, so crc32 can
// take a whole byte with one lookup.
void make_crc_table() {
    for (uint32_t k = 0; k < 256; ++k) {
        uint32_t c = k;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        crc_table[k] = c;
    }
    crc_table_made = true;
}

[[noreturn]] void crypto_failed() { fire(ErrorId::internal_feature_na); }

struct Piece {
    const uint8_t* data;
    size_t length;
};

// Fetched at the first digest, not at start-up (setting up libcrypto's algorithm tables costs more
// than the rest of start-up's library work); one that is missing stays null and raises when asked.
void fetch_digests() {
    static bool fetched = false;
    if (fetched) return;
    fetched = true;
    for (int32_t i = 0; i < DIGESTS; ++i) digests[i] = EVP_MD_fetch(nullptr, digest_names[i], nullptr);
}

// The digest of id over the pieces, one after the other. Every libcrypto answer is checked.
uint32_t digest_pieces(int32_t id, const Piece* pieces, int count, uint8_t* out) {
    if (id < ID_MD5 || id > ID_SHA512) {
        const Cell id_cell{TYPE_INTEGER, 0, uint32_t(id), 0};
        fire(ErrorId::script_invalid_arg, &id_cell);
    }
    fetch_digests();
    const EVP_MD* md = digests[id - ID_MD5];
    if (!md) crypto_failed();
    struct Context {
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(c); }
    } context;
    if (!context.c || EVP_DigestInit_ex(context.c, md, nullptr) != 1) crypto_failed();
    for (int i = 0; i < count; ++i)
        if (pieces[i].length && EVP_DigestUpdate(context.c, pieces[i].data, pieces[i].length) != 1)
            crypto_failed();
    unsigned int written = 0;
    uint8_t result[EVP_MAX_MD_SIZE];
    // The written size is checked against the size table before the copy, so out never gets more
    // than digest_size promises its caller.
    if (EVP_DigestFinal_ex(context.c, result, &written) != 1 || written != digest_size(id))
        crypto_failed();
    std::memcpy(out, result, written);
    return written;
}

inline Cell* arg(int32_t n) { return stack::arguments + n; }

void print_line(const char* text) {
    Cell* line = string::from_text(text, uint32_t(std::strlen(text)), string::ENCODING_UTF8);
    print_hooks::call_string(line, 1);
    stack::top = line;
}

}  // namespace

void init_methods() {
    for (int32_t m = 0; m < METHOD_COUNT; ++m) method_symbols[m] = symbol::resolve(symbol::make(method_names[m]));
}


// Both sides are compared as resolved symbols, so a word whose symbol is an alias of a method's
// name is accepted too. Gives -1 for a word that names no method.
int32_t method_of_symbol(int32_t symbol) {
    const int32_t canonical = symbol::resolve(symbol);
    for (int32_t m = 0; m < METHOD_COUNT; ++m)
        if (method_symbols[m] == canonical) return m;
    return -1;
}

// M_ADLER32 and M_HASH have no id, so callers must deal with them first, as checksum_ and hmac_for
// do.
int32_t method_id(int32_t method) {
    switch (method) {
        case M_TCP: return ID_TCP;
        case M_CRC32: return ID_CRC32;
        case M_MD5: return ID_MD5;
        case M_SHA1: return ID_SHA1;
        case M_SHA256: return ID_SHA256;
        case M_SHA384: return ID_SHA384;
        case M_SHA512: return ID_SHA512;
        default: break;
    }
    assert(false && "a method without an id");
    return ID_TCP;
}

uint32_t digest_size(int32_t id) {
    return id >= ID_MD5 && id <= ID_SHA512 ? digest_sizes[id - ID_MD5] : 0;
}

// The register starts with all bits set and is inverted at the end; empty input therefore gives 0.
// The sum is unsigned inside, so a result with the top bit set comes back negative.
int32_t crc32(const uint8_t* data, size_t length) {
    if (!crc_table_made) make_crc_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return int32_t(~crc);
}

// Ones' complement sum of big-endian 16-bit words, with the carries folded back in. Bytes 01 02 03
// give 0x0102 + 0x0300 = 0x0402, inverted 0xFBFD; empty input gives 0xFFFF.
int32_t tcp(const uint8_t* data, size_t length) {
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (i < length) sum += uint32_t(data[i]) << 8;  // an odd last byte is a word's high half
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return int32_t(~uint32_t(sum) & 0xFFFF);
}

// The slow modulo is put off to the end of each run. Starting from a and b at most 65520, 3854
// bytes of 255 bring b to at most 2146868775, which still fits in 32 bits; a much longer run could
// overflow and give a wrong sum. The single byte 97 makes a and b both 98, so the result is
// 0x00620062, and empty input gives 1.
int32_t adler32(const uint8_t* data, size_t length) {
    constexpr uint32_t MOD = 65521, RUN = 3854;
    uint32_t a = 1, b = 0;
    while (length > 0) {
        const size_t run = length < RUN ? length : RUN;
        for (size_t i = 0; i < run; ++i) {
            a += data[i];
            b += a;
        }
        a %= MOD;
        b %= MOD;
        data += run;
        length -= run;
    }
    return int32_t(b << 16 | a);
}

uint32_t digest(const uint8_t* data, size_t length, int32_t id, uint8_t* out) {
    const Piece piece{data, length};
    return digest_pieces(id, &piece, 1, out);
}

uint32_t hmac(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length,
              int32_t id, uint8_t* out) {
    // The block size belongs to the hash: 128 bytes for SHA384 and SHA512, 64 for the others. With
    // SHA256 a 64-byte key is used as it is, while a 65-byte key is replaced by its 32-byte
    // digest.
    const size_t block = id == ID_SHA384 || id == ID_SHA512 ? 128 : 64;
    uint8_t hashed_key[DIGEST_ROOM];
    if (key_length > block) {
        key_length = digest(key, key_length, id, hashed_key);
        key = hashed_key;
    }
    // The pads start zeroed, which extends a short key to the block size. Only the first `block`
    // bytes are masked and hashed.
    uint8_t inner_pad[128] = {}, outer_pad[128] = {};
    std::memcpy(inner_pad, key, key_length);
    std::memcpy(outer_pad, key, key_length);
    for (size_t i = 0; i < block; ++i) {
        inner_pad[i] ^= 0x36;
        outer_pad[i] ^= 0x5C;
    }
    uint8_t inner[DIGEST_ROOM];
    // The inner digest covers the masked key and then the data; the outer one covers the other
    // masked key and the inner digest. Passing pieces avoids copying the data behind the pad.
    const Piece first[] = {{inner_pad, block}, {data, length}};
    const uint32_t n = digest_pieces(id, first, 2, inner);
    const Piece second[] = {{outer_pad, block}, {inner, n}};
    return digest_pieces(id, second, 2, out);
}

// Returns 0 and leaves out untouched for a method without HMAC, so the caller must go by the
// returned length. checksum_ refuses these methods with a string or binary key before it calls
// here.
uint32_t hmac_for(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length,
                  int32_t method, uint8_t* out) {
    if (method == M_CRC32 || method == M_TCP || method == M_HASH || method == M_ADLER32) {
        print_line("The selected algorithm doesn't support HMAC calculation");
        return 0;
    }
    return hmac(data, length, key, key_length, method_id(method), out);
}

int32_t hash_sized(const uint8_t*, size_t, int32_t) {
    print_line("** /hash support not yet implemented; algorithm TBD.");
    return 0;
}

void checksum_(bool, const int32_t* refs) {
    Cell* data = arg(0);
    Cell* method_word = arg(1);
    Cell* with = refs[0] == -1 ? nullptr : arg(refs[0]);
    // Sets the top just past the arguments in use: data and method, plus the key when /with is
    // given.
    stack::top = arg(refs[0] == -1 ? 2 : 3);

    // A file! is read whole as bytes first (a folder path gives its listing, refused below).
    if (type_of(*data) == TYPE_FILE) {
        Cell* content = file_io::read(data, nullptr, nullptr, true, false);
        *data = *content;
        stack::top = content;
    }
    const uint32_t data_type = type_of(*data);
    if (data_type != TYPE_STRING && data_type != TYPE_BINARY) fire(ErrorId::script_invalid_arg, data);
    // A value that is no word and a word that names no method both end up as -1, so one test
    // refuses them.
    const int32_t method =
        word::any_word_type(type_of(*method_word)) ? method_of_symbol(int32_t(method_word->w2)) : -1;
    if (method < 0) fire(ErrorId::script_invalid_arg, method_word);
    const bool plain_sum = method == M_CRC32 || method == M_TCP || method == M_ADLER32;
    // A plain sum takes no key, so /with is refused here, before any text is converted or hashed.
    if (with && plain_sum) fire(ErrorId::script_invalid_refine_arg, words::ref_with, with);

    // Text is hashed as its UTF-8 bytes; nothing below allocates until the result is made, so a
    // binary's bytes are read where they lie.
    std::string text, key_text;
    if (data_type == TYPE_STRING) text = string::to_utf8(data);
    auto bytes = [&]() -> const uint8_t* {
        return data_type == TYPE_STRING ? reinterpret_cast<const uint8_t*>(text.data()) : binary::zs_head(data);
    };
    const size_t length = data_type == TYPE_STRING ? text.size() : binary::zs_length(data);

    if (plain_sum) {
        const int32_t sum = method == M_CRC32 ? crc32(bytes(), length)
                            : method == M_TCP ? tcp(bytes(), length)
                                              : adler32(bytes(), length);
        integer::box(sum);
        return;
    }

    uint8_t out[DIGEST_ROOM];
    uint32_t n = 0;
    if (with) {
        const uint32_t with_type = type_of(*with);
        if (with_type == TYPE_STRING || with_type == TYPE_BINARY) {
            if (method == M_HASH) fire(ErrorId::script_invalid_refine_arg, words::ref_with, with);
            // key_text is declared outside this branch, so the bytes that key points to stay alive
            // through the HMAC call.
            if (with_type == TYPE_STRING) key_text = string::to_utf8(with);
            const uint8_t* key = with_type == TYPE_STRING ? reinterpret_cast<const uint8_t*>(key_text.data())
                                                          : binary::zs_head(with);
            const size_t key_length = with_type == TYPE_STRING ? key_text.size() : binary::zs_length(with);
            n = hmac_for(bytes(), length, key, key_length, method, out);
        } else if (with_type == TYPE_INTEGER) {
            integer::box(hash_sized(bytes(), length, integer::get(with)));
            return;
        } else {
            fire(ErrorId::script_invalid_arg, with);
        }
    } else {
        // The hash method cannot run without /with, and must be stopped here because method_id has
        // no id for it.
        if (method == M_HASH) fire(ErrorId::script_invalid_refine_arg, words::ref_with, method_word);
        n = digest(bytes(), length, method_id(method), out);
    }
    stack::set_result(binary::load(out, n));
}

}  // namespace zem::checksum
