#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavo_cloud {

// The resumable uploads under way (tus 1.0.0), kept in <dataDir>/tus as two files per upload:
// <id>.part holds the bytes received so far, <id>.json what the creation declared and the offset
// verified so far. A chunk is written into the .part file at the stored offset and the offset
// moves only once the chunk's checksum matched; a chunk that fails (or a service killed while one
// arrived) leaves bytes past the offset, which are cut off again (release() and at start). So the
// uploads survive a restart of the service with exactly their verified bytes.
//
// An upload with no activity (creation or accepted chunk) for expireSeconds is deleted, checked at
// start and by sweep(). A finished upload keeps its .json (without .part) until it expires, so a
// client whose last answer was lost learns from its offset that the file arrived.
//
// Thread-safe. One chunk at a time per upload: acquire() hands an upload to one request until
// release().
class TusUploads {
public:
    struct Upload {
        std::string id;
        std::string session;
        uint64_t length = 0;
        uint64_t offset = 0;
        std::string type;
        std::string patientFiscalcode;
        std::string fileName;
        std::string sha256; // lower-case hex, as declared by the client
        int64_t touchedMs = 0;
        bool finished = false;
    };

    struct Counters {
        uint64_t bytesReceived = 0; // every chunk byte read, kept or not
        uint64_t created = 0;
        uint64_t completed = 0;
        uint64_t refusedChunks = 0; // chunks whose checksum did not match
    };

    // Opens or creates <dataDir>/tus and loads the uploads found there: cuts every .part back to
    // its verified offset, removes expired uploads and leftovers. Throws std::runtime_error when
    // the folder cannot be used.
    TusUploads(const std::string& dataDir, int64_t expireSeconds);
    TusUploads(const TusUploads&) = delete;
    TusUploads& operator=(const TusUploads&) = delete;

    int64_t expireSeconds() const { return m_expireSeconds; }
    // When the upload expires without further activity (ms since the epoch).
    int64_t expiresMs(const Upload& upload) const { return upload.touchedMs + m_expireSeconds * 1000; }

    // Records a new upload (id, touchedMs and offset are set here) with an empty .part file;
    // returns it. Throws std::runtime_error when the files cannot be written.
    Upload create(Upload upload);
    // The upload as stored; nothing when unknown or expired.
    std::optional<Upload> find(const std::string& id);
    // Takes the upload for one request, waiting at most waitMs while another request holds it;
    // nothing when it is unknown or expired, or still held after waitMs (then busy is set).
    std::optional<Upload> acquire(const std::string& id, int waitMs, bool& busy);
    // Gives an acquired upload back. updated (when given) becomes the stored state: an upload
    // whose offset moved is written to its .json, and is touched. The .part file is cut back to
    // the stored offset either way. Throws std::runtime_error when the .json cannot be written
    // (the upload then keeps its previous state).
    void release(const std::string& id, const std::optional<Upload>& updated = std::nullopt);
    // Marks an acquired upload finished (its bytes have been moved away) and gives it back.
    void finish(const std::string& id);
    // Deletes an acquired upload and its files.
    void remove(const std::string& id);
    // Deletes the expired uploads no request holds.
    void sweep();

    std::string partPath(const std::string& id) const { return m_dir + "/" + id + ".part"; }

    void countBytes(uint64_t n);
    void countRefusedChunk();
    // {"bytes_received", "created", "completed", "refused_chunks", "uploads": [{"id", "session",
    // "offset", "length", "receiving"}]} with the open (not finished) uploads; "receiving" is true
    // while a chunk of the upload arrives.
    nlohmann::json state();

private:
    struct Entry {
        Upload upload;
        bool held = false;
    };
    bool expired(const Upload& upload, int64_t now) const;
    void writeJson(const Upload& upload) const; // throws std::runtime_error
    void removeFiles(const std::string& id) const;
    void cutPart(const Upload& upload) const;
    void load();

    std::string m_dir;
    int64_t m_expireSeconds;
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<std::string, Entry> m_uploads;
    Counters m_counters;
};

} // namespace tavo_cloud
