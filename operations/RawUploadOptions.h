#pragma once

#include <QtGlobal>

// How the raw signal files of a session are sent, from the agent's settings (TavoSync).
struct RawUploadOptions {
    static constexpr qint64 MiB = 1024 * 1024;
    static constexpr qint64 DefaultResumableAboveBytes = 8 * MiB;

    // A file larger than this goes as a resumable upload when the cloud offers one
    // ("ResumableAboveMiB"); smaller files, and every file for a cloud without resumable uploads,
    // go as one multipart request.
    qint64 resumableAboveBytes = DefaultResumableAboveBytes;
    // Upload speed limit in bytes per second ("MaxUploadKiBps"); 0 is unlimited.
    qint64 maxUploadBytesPerSecond = 0;
};
