/*
 * Keeps the records of resumable uploads on disk and in memory: each upload has a JSON record and
 * a data file from partPath in <dataDir>/tus, mirrored by an Entry with a held flag in m_uploads.
 * A writing request takes an upload with acquire, which waits on m_released while another request
 * holds it. It hands the upload back with release, passing a new state to persist or nothing to
 * roll the data file back to the recorded offset. finish marks completion, remove and sweep delete
 * uploads, and load rebuilds the map from the folder at start-up.
 */
#include "cloud/TusUploads.h"

#include "cloud/Digest.h"
#include "cloud/IsoTime.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

namespace tavo_cloud {

namespace {

// Upload identifiers are the service's own UUIDs; anything else in the folder is not an upload.
bool isUploadId(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(text, uuid);
}

// toJson and fromJson must stay in step: fromJson reads exactly the members written here and
// throws on any missing or mistyped one, which load treats as a broken record.
json toJson(const TusUploads::Upload& u) {
    return {{"id", u.id},
            {"session", u.session},
            {"length", u.length},
            {"offset", u.offset},
            {"type", u.type},
            {"patient_fiscalcode", u.patientFiscalcode},
            {"file_name", u.fileName},
            {"sha256", u.sha256},
            {"touched_ms", u.touchedMs},
            {"finished", u.finished}};
}

TusUploads::Upload fromJson(const json& j) {
    TusUploads::Upload u;
    u.id = j.at("id").get<std::string>();
    u.session = j.at("session").get<std::string>();
    u.length = j.at("length").get<uint64_t>();
    u.offset = j.at("offset").get<uint64_t>();
    u.type = j.at("type").get<std::string>();
    u.patientFiscalcode = j.at("patient_fiscalcode").get<std::string>();
    u.fileName = j.at("file_name").get<std::string>();
    u.sha256 = j.at("sha256").get<std::string>();
    u.touchedMs = j.at("touched_ms").get<int64_t>();
    u.finished = j.at("finished").get<bool>();
    return u;
}

} // namespace

TusUploads::TusUploads(const std::string& dataDir, int64_t expireSeconds)
    : m_dir(dataDir + "/tus"), m_expireSeconds(expireSeconds) {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec)
        throw std::runtime_error("cannot create " + m_dir + ": " + ec.message());
    load();
}

// Called from the constructor, where no other thread can reach the object yet, so it takes no
// lock.
void TusUploads::load() {
    const int64_t now = nowMs();
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(m_dir, ec)) {
        const fs::path path = entry.path();
        const std::string stem = path.stem().string();
        // Worked: "x.json.tmp" left by an interrupted writeJson has extension ".tmp" and is
        // removed, as is a .part whose .json is missing; such files are gathered and deleted after
        // the walk.
        if (path.extension() != ".json" || !isUploadId(stem)) {
            // A .part is kept only beside its .json; temporary files of an interrupted write go.
            if (!(path.extension() == ".part" && isUploadId(stem) &&
                  fs::exists(m_dir + "/" + stem + ".json")))
                leftovers.push_back(path);
            continue;
        }
        Upload upload;
        try {
            std::ifstream in(path);
            upload = fromJson(json::parse(in));
        } catch (const std::exception&) {
            leftovers.push_back(path);
            continue;
        }
        const std::string part = partPath(stem);
        // A record is kept only when its id matches its file name, it has not expired, and, unless
        // finished, its data file holds at least the recorded offset. A failed size lookup sets ec
        // and drops the record too.
        const bool usable = upload.id == stem && !expired(upload, now) &&
                            (upload.finished || fs::file_size(part, ec) >= upload.offset);
        if (!usable || ec) {
            ec.clear();
            removeFiles(stem);
            continue;
        }
        // Bytes beyond the recorded offset are cut off, so a resumed upload continues exactly at
        // offset.
        if (!upload.finished)
            cutPart(upload);
        m_uploads[stem] = Entry{upload, false};
    }
    for (const auto& path : leftovers)
        fs::remove(path, ec);
}

bool TusUploads::expired(const Upload& upload, int64_t now) const {
    return now >= expiresMs(upload);
}

// The record is written to a .tmp file and renamed over the old one, so a crash leaves either the
// old or the new record whole, and a failure keeps the old one.
void TusUploads::writeJson(const Upload& upload) const {
    const std::string path = m_dir + "/" + upload.id + ".json";
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << toJson(upload).dump();
        // Closing first makes a failed flush show up in the stream state checked next.
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + temp);
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error("cannot write " + path);
    }
}

void TusUploads::removeFiles(const std::string& id) const {
    std::error_code ec;
    fs::remove(partPath(id), ec);
    fs::remove(m_dir + "/" + id + ".json", ec);
}

// Only shrinks the file to offset, never grows it; errors are ignored and leave the file as it is.
void TusUploads::cutPart(const Upload& upload) const {
    std::error_code ec;
    const std::string part = partPath(upload.id);
    if (fs::file_size(part, ec) > upload.offset && !ec)
        fs::resize_file(part, upload.offset, ec);
}

// The caller's id, offset, finished flag and touchedMs are replaced. The empty data file is made
// first and the record second, and a failed record removes both, so no record is left without its
// data file. The lock covers only the map, since nothing else can see the new id yet.
TusUploads::Upload TusUploads::create(Upload upload) {
    upload.id = newUuid();
    upload.offset = 0;
    upload.finished = false;
    upload.touchedMs = nowMs();
    {
        std::ofstream part(partPath(upload.id), std::ios::binary | std::ios::trunc);
        if (!part)
            throw std::runtime_error("cannot create " + partPath(upload.id));
    }
    try {
        writeJson(upload);
    } catch (...) {
        removeFiles(upload.id);
        throw;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploads[upload.id] = Entry{upload, false};
    ++m_counters.created;
    return upload;
}

std::optional<TusUploads::Upload> TusUploads::find(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_uploads.find(id);
    // An expired upload is reported missing here, although its entry stays until sweep removes it.
    if (it == m_uploads.end() || expired(it->second.upload, nowMs()))
        return std::nullopt;
    return it->second.upload;
}

std::optional<TusUploads::Upload> TusUploads::acquire(const std::string& id, int waitMs, bool& busy) {
    busy = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Spurious or unrelated wake-ups just loop and check again. With waitMs 0 the first wait times
    // out at once, so a held upload yields busy true; if the holder let go just before the
    // timeout, the loop retries and takes it. An upload removed or expired while waiting yields
    // nothing, with busy false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto it = m_uploads.find(id);
        if (it == m_uploads.end() || expired(it->second.upload, nowMs()))
            return std::nullopt;
        if (!it->second.held) {
            it->second.held = true;
            return it->second.upload;
        }
        if (m_released.wait_until(lock, deadline) == std::cv_status::timeout) {
            const auto again = m_uploads.find(id);
            if (again != m_uploads.end() && again->second.held) {
                busy = true;
                return std::nullopt;
            }
        }
    }
}

void TusUploads::release(const std::string& id, const std::optional<Upload>& updated) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end())
        return;
    Entry& entry = it->second;
    // The hold is dropped and waiters are woken before persisting. They cannot run until this lock
    // is released, and by then entry holds the outcome.
    entry.held = false;
    m_released.notify_all();
    if (updated) {
        Upload next = *updated;
        next.touchedMs = nowMs();
        // On success entry takes the new state, and cutPart then trims anything past its offset.
        // Without an update, or when the write throws, the data file is cut back to the previously
        // recorded offset before the error goes on.
        try {
            writeJson(next);
            entry.upload = next;
        } catch (...) {
            cutPart(entry.upload);
            throw;
        }
    }
    cutPart(entry.upload);
}

void TusUploads::finish(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_uploads.find(id);
    if (it == m_uploads.end())
        return;
    // completed is counted even when the record cannot be written. A kept entry lets a later
    // lookup see the upload finished, with offset equal to length and held cleared.
    Upload done = it->second.upload;
    done.finished = true;
    done.offset = done.length;
    done.touchedMs = nowMs();
    ++m_counters.completed;
    try {
        writeJson(done);
        it->second = Entry{done, false};
    } catch (const std::exception&) {
        // The file is stored; only the record that tells a late client so is lost.
        removeFiles(id);
        m_uploads.erase(it);
    }
    // Wakes acquire calls waiting on this upload, so they take it or see it gone.
    m_released.notify_all();
}

void TusUploads::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    removeFiles(id);
    m_uploads.erase(id);
    // Waiters then find no entry and return nothing.
    m_released.notify_all();
}

void TusUploads::sweep() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = nowMs();
    for (auto it = m_uploads.begin(); it != m_uploads.end();) {
        // A held upload is never swept, even past expiry, so its files stay while a request is
        // still writing them.
        if (!it->second.held && expired(it->second.upload, now)) {
            removeFiles(it->first);
            it = m_uploads.erase(it);
        } else {
            ++it;
        }
    }
}

void TusUploads::countBytes(uint64_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counters.bytesReceived += n;
}

void TusUploads::countRefusedChunk() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.refusedChunks;
}

json TusUploads::state() {
    std::lock_guard<std::mutex> lock(m_mutex);
    json uploads = json::array();
    for (const auto& item : m_uploads) {
        const Upload& u = item.second.upload;
        // Finished uploads are left out; "receiving" shows whether a request currently holds the
        // upload.
        if (!u.finished)
            uploads.push_back({{"id", u.id},
                               {"session", u.session},
                               {"offset", u.offset},
                               {"length", u.length},
                               {"receiving", item.second.held}});
    }
    return {{"bytes_received", m_counters.bytesReceived},
            {"created", m_counters.created},
            {"completed", m_counters.completed},
            {"refused_chunks", m_counters.refusedChunks},
            {"uploads", std::move(uploads)}};
}

} // namespace tavo_cloud
