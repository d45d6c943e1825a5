#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct evp_md_ctx_st;
struct evp_md_st;

namespace tavo_cloud {

// Incremental digest over OpenSSL's EVP interface, so an upload can be hashed chunk by chunk
// while it is written to disk.
class StreamingDigest {
public:
    explicit StreamingDigest(const evp_md_st* md);
    ~StreamingDigest();
    StreamingDigest(const StreamingDigest&) = delete;
    StreamingDigest& operator=(const StreamingDigest&) = delete;

    bool update(const void* data, size_t size);
    // Lower-case hexadecimal digest; empty when OpenSSL failed at any point.
    std::string finishHex();

private:
    evp_md_ctx_st* m_ctx;
    bool m_ok;
};

// Hex digests of a whole file, read in blocks; nothing when the file cannot be read.
std::optional<std::string> fileMd5Hex(const std::string& path);
std::optional<std::string> fileSha1Hex(const std::string& path);
std::optional<std::string> fileSha256Hex(const std::string& path);

// Lower-case hexadecimal form of raw bytes.
std::string hexEncode(const std::string& bytes);

// A random (version 4) UUID in its lower-case text form.
std::string newUuid();

std::string base64Encode(const std::string& bytes);
// Strict standard Base64 (RFC 4648, with padding, no blanks or line breaks); nothing when the text
// is not such a Base64 form.
std::optional<std::string> base64Decode(const std::string& text);

} // namespace tavo_cloud
