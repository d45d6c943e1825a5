#pragma once

#include <cstdint>
#include <string>

// Rows of the workstation database as the agent reads and writes them. Plain values: a freshly
// made record holds zero numbers, false and empty texts. Dates are seconds since the Unix epoch.

// The patient columns the cloud can change, one bit each (PatientRecord::absentFields).
namespace PatientField {
enum : unsigned {
    Name = 1u << 0,
    Surname = 1u << 1,
    Phone = 1u << 2,
    Email = 1u << 3,
    BirthPlace = 1u << 4,
    BirthDate = 1u << 5,
    Sex = 1u << 6,
    Height = 1u << 7,
    Weight = 1u << 8,
    ConsPers = 1u << 9,
    ConsSens = 1u << 10,
    Note = 1u << 11,
    Pacemaker = 1u << 12,
};
}

// Texts hold the column's bytes as stored, embedded NULs included; the workstation writes UTF-8
// or, in older rows, Latin-1 (see workstationText()).
struct PatientRecord {
    int32_t id = 0;
    std::string name;
    std::string surname;
    std::string fiscalCode;
    bool male = false;
    // Whole numbers as the columns hold them: a value is never narrowed on its way through.
    int64_t height = 0;
    int64_t weight = 0;
    int64_t birthDate = 0;
    std::string status;
    std::string note;
    std::string phone;
    std::string email;
    std::string birthPlace;
    // Consent flags: 1 when the column is not 0.
    uint8_t consPers = 0;
    uint8_t consSens = 0;
    std::string pacemaker;
    int64_t syncedAt = 0;
    // The sex column's text ("M", "F", ...); `male` is true when it begins with M or m. A record
    // stored with an empty `sex` writes "M" or "F" after `male`.
    std::string sex;
    // Read from the workstation: the first of height, weight, birthdate, cons_pers and cons_sens
    // whose column holds something other than a whole number or NULL (the cloud could not be
    // given that value unaltered); empty when there is none.
    std::string unsendableColumn;
    // Received from the cloud: the PatientField bits of the members the reply left out or sent
    // as null. The upsert leaves those columns of an existing row as they are.
    unsigned absentFields = 0;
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
