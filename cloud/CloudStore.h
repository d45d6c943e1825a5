#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tavo_cloud {

// A request the store refuses because of its content (answered with 400 and the message).
class InvalidInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the service holds, in one SQLite file inside the data folder plus one file per stored raw
// upload. Every public operation is one transaction behind one mutex, so the HTTP threads can call
// it freely; an operation either applies whole or throws (InvalidInput for bad content,
// std::runtime_error for storage failures) and changes nothing.
class CloudStore {
public:
    // Opens or creates <dataDir>/cloud.sqlite and the folders beside it; throws std::runtime_error
    // when that is impossible. Temporary upload files left by an earlier run are removed.
    explicit CloudStore(const std::string& dataDir);
    ~CloudStore();
    CloudStore(const CloudStore&) = delete;
    CloudStore& operator=(const CloudStore&) = delete;

    // Folder for upload files under way (same file system as the stored files, so a finished
    // upload is renamed into place).
    std::string tempDir() const { return m_dataDir + "/tmp"; }

    // Creates or replaces the patient with the body's fiscal code (the client's full patient);
    // returns the stored patient object and whether it was new.
    nlohmann::json savePatient(const nlohmann::json& body, bool& created);
    // Upserts patients "changed on the cloud": each object's members overlay the stored patient;
    // "updated_at" (ISO 8601) sets the change time, default now. All or nothing.
    nlohmann::json seedPatients(const nlohmann::json& patients);
    // Patients changed at or after fromMs (all without it), oldest change first.
    nlohmann::json patientsChangedSince(std::optional<int64_t> fromMs);

    // Creates a session from the client's body with a new identifier; returns the session object.
    // A repeat of an earlier creation (same client "id", patient and "local_id") returns the
    // session created then, with created false.
    nlohmann::json createSession(const nlohmann::json& body, bool& created);
    bool sessionExists(const std::string& id);
    struct StoredFile {
        std::string type;
        std::string fileName;
        int64_t size = 0;
        std::string sha256;
        std::string patientFiscalcode;
    };
    // Moves the finished upload at tempPath into place as the session's file of that type
    // (replacing an earlier one) and records it; returns the session's stored types in the order
    // they first arrived. Throws InvalidInput when the session does not exist (any more).
    std::vector<std::string> storeFile(const std::string& sessionId, const StoredFile& file,
                                       const std::string& tempPath, bool& replaced);
    // Marks the session acquired; false when no session has that identifier.
    bool markAcquired(const std::string& id);

    // Everything held, for GET /_state.
    nlohmann::json state();

private:
    class Statement;
    void exec(const char* sql);
    nlohmann::json readPatient(const std::string& fiscalcode);
    void writePatient(const nlohmann::json& patient, int64_t updatedMs);
    std::string sessionFolder(const std::string& id) const;

    std::mutex m_mutex;
    std::string m_dataDir;
    sqlite3* m_db = nullptr;
};

} // namespace tavo_cloud
