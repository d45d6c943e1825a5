-- The workstation application's database, as that application creates it.
-- TAVO Sync never creates or alters these tables; it reads them and writes synchronisation marks,
-- cloud identifiers, the last-synchronisation setting and the patients downloaded from the cloud.
-- Dates and times are integer seconds since 1970-01-01T00:00:00Z; a NULL synced_at means
-- "never synchronised".

CREATE TABLE IF NOT EXISTS USERS (
    id        INTEGER PRIMARY KEY,
    name      TEXT NOT NULL DEFAULT '',
    surname   TEXT NOT NULL DEFAULT '',
    username  TEXT NOT NULL UNIQUE,
    password  TEXT NOT NULL DEFAULT '',
    role      TEXT NOT NULL DEFAULT 'operator'
);

CREATE TABLE IF NOT EXISTS Patients (
    id          INTEGER PRIMARY KEY,
    name        TEXT,
    surname     TEXT,
    fiscalcode  TEXT NOT NULL UNIQUE CHECK (length(fiscalcode) > 0),
    phone       TEXT,
    email       TEXT,
    birthplace  TEXT,
    birthdate   INTEGER NOT NULL DEFAULT 0,
    sex         TEXT,
    height      INTEGER NOT NULL DEFAULT 0,
    weight      INTEGER NOT NULL DEFAULT 0,
    status      TEXT NOT NULL DEFAULT 'ACTIVE',
    note        TEXT,
    pacemaker   TEXT,
    cons_pers   INTEGER NOT NULL DEFAULT 0,
    cons_sens   INTEGER NOT NULL DEFAULT 0,
    synced_at   INTEGER
);

CREATE TABLE IF NOT EXISTS Sessions (
    id                    INTEGER PRIMARY KEY,
    patientFC             TEXT NOT NULL REFERENCES Patients (fiscalcode) ON UPDATE CASCADE,
    status                TEXT NOT NULL DEFAULT 'OPEN',
    whoOpenedID           INTEGER REFERENCES USERS (id),
    whoImportedID         INTEGER REFERENCES USERS (id),
    whoAnalyzedID         INTEGER REFERENCES USERS (id),
    startRecDate          INTEGER,
    startSetupDate        INTEGER,
    endRecDate            INTEGER,
    importDate            INTEGER,
    reportGenerationDate  INTEGER,
    reportPathName        TEXT,
    dataPathName          TEXT,
    cloudId               TEXT UNIQUE,
    synced_at             INTEGER
);

CREATE TABLE IF NOT EXISTS Settings (
    id     TEXT PRIMARY KEY,
    value  TEXT
);

CREATE INDEX IF NOT EXISTS idx_patients_unsynced ON Patients (synced_at) WHERE synced_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_unsynced ON Sessions (status) WHERE synced_at IS NULL;
