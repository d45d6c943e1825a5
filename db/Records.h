#pragma once

#include <cstdint>
#include <string>

// Rows of the workstation database as the agent reads and writes them. Plain values: a freshly
// made record holds zero numbers, false and empty texts. Dates are seconds since the Unix epoch.

struct PatientRecord {
    int32_t id = 0;
    std::string name;
    std::string surname;
    std::string fiscalCode;
    bool male = false;
    uint8_t height = 0;
    uint8_t weight = 0;
    int64_t birthDate = 0;
    std::string status;
    std::string note;
    std::string phone;
    std::string email;
    std::string birthPlace;
    uint8_t consPers = 0;
    uint8_t consSens = 0;
    std::string pacemaker;
    int64_t syncedAt = 0;
};

struct SessionRecord {
    int32_t id = 0;
    std::string patientFC;
    std::string status;
    int32_t whoOpenedID = 0;
    int32_t whoImportedID = 0;
    int32_t whoAnalyzedID = 0;
    int64_t startRecDate = 0;
    int64_t startSetupDate = 0;
    int64_t importDate = 0;
    int64_t reportGenerationDate = 0;
    std::string reportPathName;
    std::string dataPathName;
    std::string cloudId;
    int64_t endRecDate = 0;
    // The user name of whoever opened the session, or of whoever imported it when the first is
    // empty.
    std::string operatorUsername;
};

struct UserRecord {
    int32_t id = 0;
    std::string name;
    std::string surname;
    std::string username;
    std::string password;
    std::string role;
};
