/*
 * Wraps OpenSSL for the service's small encoding needs: an incremental EVP digest object,
 * whole-file MD5, SHA-1 and SHA-256 hex digests built on it, lower-case hex and Base64 conversion,
 * and random version 4 UUIDs. File digests stream the file through one StreamingDigest in 64 KiB
 * blocks, and every hex text, the UUID included, goes through the same byte-to-digits helper.
 */
#include "cloud/Digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace tavo_cloud {

namespace {

// Each byte becomes two digits, high nibble first, so 0x3c gives "3c" and the result is always
// twice the input length.
std::string toHex(const unsigned char* data, size_t size) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 0x0f]);
    }
    return out;
}

std::optional<std::string> fileDigestHex(const std::string& path, const EVP_MD* md) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    StreamingDigest digest(md);
    std::vector<char> buffer(1 << 16);
    // The loop ends once a read comes up short, and that last partial block still counts through
    // gcount. The failbit set at end of file is expected, which is why only badbit below counts as
    // a read error.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && !digest.update(buffer.data(), static_cast<size_t>(got)))
            return std::nullopt;
    }
    if (in.bad())
        return std::nullopt;
    std::string hex = digest.finishHex();
    if (hex.empty())
        return std::nullopt;
    return hex;
}

} // namespace

// m_ok stays false when the context cannot be allocated or initialised, so later update and
// finishHex calls fail without touching a bad context.
StreamingDigest::StreamingDigest(const evp_md_st* md) : m_ctx(EVP_MD_CTX_new()), m_ok(false) {
    m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, md, nullptr) == 1;
}

StreamingDigest::~StreamingDigest() {
    EVP_MD_CTX_free(m_ctx);
}

// Once m_ok is false it never becomes true again; an empty chunk changes nothing and just reports
// the current state.
bool StreamingDigest::update(const void* data, size_t size) {
    if (m_ok && size > 0)
        m_ok = EVP_DigestUpdate(m_ctx, data, size) == 1;
    return m_ok;
}

std::string StreamingDigest::finishHex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx, out, &len) != 1) {
        m_ok = false;
        return {};
    }
    // The context is finalised, so the object cannot be reused: a second call returns an empty
    // text.
    m_ok = false;
    return toHex(out, len);
}

std::optional<std::string> fileMd5Hex(const std::string& path) {
    return fileDigestHex(path, EVP_md5());
}

std::optional<std::string> fileSha1Hex(const std::string& path) {
    return fileDigestHex(path, EVP_sha1());
}

std::optional<std::string> fileSha256Hex(const std::string& path) {
    return fileDigestHex(path, EVP_sha256());
}

std::string hexEncode(const std::string& bytes) {
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string newUuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The OpenSSL generator only fails without an entropy source; fall back to the C++ one.
        std::random_device rd;
        for (auto& byte : b)
            byte = static_cast<unsigned char>(rd());
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10; the 32 hex digits
    // are then split 8-4-4-4-12 into 36 characters.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    const std::string hex = toHex(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

std::string base64Encode(const std::string& bytes) {
    // Room for 4 characters per started group of 3 bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes (2 bytes need 5 chars); the result is then cut to the returned
    // length, which excludes that NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<size_t>(k)];
            // Padding only at the end of the last group, at most two.
            if (c == '=' && last && k >= 2 && (padding > 0 || k == 2 || text[i + 3] == '=')) {
                ++padding;
                values[k] = 0;
                continue;
            }
            const auto pos = alphabet.find(c);
            // A '=' anywhere not allowed above is not in the alphabet and fails here, and a real
            // character after a padding '=' fails too, so "TW=E" is refused.
            if (c == '\0' || pos == std::string::npos || padding > 0)
                return std::nullopt;
            values[k] = static_cast<int>(pos);
        }
        // Worked: "TWE=" gives values 19, 22, 4 and 0, so triple is 5071104; its top two bytes are
        // 77 and 97 ("Ma"), and the third byte is skipped because padding is 1.
        const unsigned triple = (unsigned(values[0]) << 18) | (unsigned(values[1]) << 12) |
                                (unsigned(values[2]) << 6) | unsigned(values[3]);
        out.push_back(static_cast<char>((triple >> 16) & 0xff));
        if (padding < 2)
            out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (padding < 1)
            out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

} // namespace tavo_cloud
