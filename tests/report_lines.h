// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_REPORT_LINES_H
#define OTA_TESTS_REPORT_LINES_H

// Report lines for the explanation tool's tests, written from a typed Report
// the way the command writes its document: RapidJSON's default writer, the
// members in order, three snapshot members after a failed lstat.

#include <cstring>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "report.h"

namespace report_lines {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes path, result and errno for every snapshot, and the eleven stat members only when result
// is 0; a failed lstat (result -1) therefore gives exactly three members, as the header comment
// says.
inline void WriteSnapshot(Writer& w, const char* path, const Snapshot& s) {
  w.StartObject();
  w.Key("path");
  w.String(path);
  w.Key("result");
  w.Int(s.result);
  w.Key("errno");
  w.Int(s.error);
  if (s.result == 0) {
    w.Key("dev");
    w.Uint64(s.dev);
    w.Key("inode");
    w.Uint64(s.inode);
    w.Key("uid");
    w.Uint(s.uid);
    w.Key("gid");
    w.Uint(s.gid);
    w.Key("mode");
    w.Uint(s.mode);
    w.Key("links");
    w.Uint64(s.links);
    w.Key("size");
    w.Int64(s.size);
    w.Key("mtime_sec");
    w.Int64(s.mtime_sec);
    w.Key("mtime_nsec");
    w.Int64(s.mtime_nsec);
    w.Key("ctime_sec");
    w.Int64(s.ctime_sec);
    w.Key("ctime_nsec");
    w.Int64(s.ctime_nsec);
  }
  w.EndObject();
}

// Writes every member whether or not ok is set; the hex text is copied into a std::string so that
// String receives a NUL-terminated pointer.
inline void WriteDigest(Writer& w, const char* path, const Digest& d) {
  w.StartObject();
  w.Key("path");
  w.String(path);
  w.Key("ok");
  w.Bool(d.ok);
  w.Key("errno");
  w.Int(d.error);
  w.Key("sha256");
  w.String(std::string(d.hex()).c_str());
  w.EndObject();
}

// The line the command would have written for r, without its newline.
inline std::string Line(const Report& r) {
  // The default Writer puts no spaces between tokens and keeps members in call order, so two
  // reports that hold the same values give the same text; the tests compare reports by comparing
  // their Line output.
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("schema");
  w.String("brisvane-ota-backup-readonly-diagnostic-v1");
  w.Key("uid");
  w.Uint(r.uid);
  w.Key("euid");
  w.Uint(r.euid);
  w.Key("source_before");
  WriteSnapshot(w, "/system/bin/pellacor", r.source_before);
  w.Key("payload_before");
  WriteSnapshot(w, "/data/local/tmp/update_extract/agent", r.payload_before);
  w.Key("capture");
  w.StartObject();
  w.Key("ok");
  w.Bool(r.capture.ok);
  w.Key("errno");
  w.Int(r.capture.error);
  w.Key("has_security_context");
  w.Bool(r.capture.has_security_context);
  w.Key("security_context_bytes");
  w.Uint64(r.capture.security_context_bytes);
  w.EndObject();
  w.Key("source_security_selinux");
  w.StartObject();
  w.Key("open_errno");
  w.Int(r.probe.open_errno);
  w.Key("size");
  w.Int64(r.probe.size);
  w.Key("errno");
  w.Int(r.probe.error);
  w.EndObject();
  w.Key("source_hash");
  WriteDigest(w, "/system/bin/pellacor", r.source_hash);
  w.Key("payload_hash");
  WriteDigest(w, "/data/local/tmp/update_extract/agent", r.payload_hash);
  w.Key("source_after");
  WriteSnapshot(w, "/system/bin/pellacor", r.source_after);
  w.Key("payload_after");
  WriteSnapshot(w, "/data/local/tmp/update_extract/agent", r.payload_after);
  w.Key("store");
  WriteSnapshot(w, "/data/.hollimar-ota-transactions", r.store);
  w.Key("lock");
  WriteSnapshot(w, "/data/.hollimar-ota-transactions/.reclaim.lock", r.lock);
  w.Key("active");
  WriteSnapshot(w, "/data/.hollimar-ota-transactions/active", r.active);
  w.Key("filesystem_writes");
  // These two members are fixed to 0 and false, whatever r holds.
  w.Uint(0);
  w.Key("store_open_or_begin_called");
  w.Bool(false);
  w.EndObject();
  // The length is passed explicitly rather than taken from the C string.
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Gives every present snapshot the same dev, gid 2000 and timestamps. Result and error are not set
// here, so WriteSnapshot writes the stat members only if Snapshot's defaults leave result at 0.
inline Snapshot Present(uint64_t inode, uint32_t uid, uint32_t mode, int64_t size,
                        uint64_t links = 1) {
  Snapshot s;
  s.dev = 64768;
  s.inode = inode;
  s.uid = uid;
  s.gid = 2000;
  s.mode = mode;
  s.links = links;
  s.size = size;
  s.mtime_sec = 1797464555;
  s.mtime_nsec = 236780297;
  s.ctime_sec = 1797464555;
  s.ctime_nsec = 685567291;
  return s;
}

// With result -1, WriteSnapshot writes only path, result and errno; Healthy uses Failed(2) for the
// lock and the active marker.
inline Snapshot Failed(int error) {
  Snapshot s;
  s.result = -1;
  s.error = error;
  return s;
}

// Copies exactly 64 bytes from hex, so the argument must hold at least 64 characters; no
// terminator is copied into sha256.
inline Digest Digested(const char* hex) {
  Digest d;
  d.ok = true;
  std::memcpy(d.sha256, hex, 64);
  return d;
}

// Only error is set; ok keeps Digest's default.
inline Digest NotDigested(int error) {
  Digest d;
  d.error = error;
  return d;
}

constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMessage448[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

// A healthy device: labelled root-owned source, a payload, a store with
// neither lock nor active marker. No findings.
inline Report Healthy() {
  // Before and after snapshots are assigned the same value, so the source and the payload appear
  // unchanged across the run; the store is a directory-mode snapshot with two links.
  Report r;
  r.source_before = r.source_after = Present(15, 0, 0755, 3);
  r.payload_before = r.payload_after = Present(16, 2000, 0644, 56);
  r.capture = {true, 0, true, 25};
  r.probe = {0, 25, 0};
  r.source_hash = Digested(kAbc);
  r.payload_hash = Digested(kMessage448);
  r.store = Present(11, 0, 0700, 60, 2);
  r.lock = Failed(2);
  r.active = Failed(2);
  return r;
}

}  // namespace report_lines

#endif  // OTA_TESTS_REPORT_LINES_H
