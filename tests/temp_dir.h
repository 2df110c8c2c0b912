// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_TESTS_TEMP_DIR_H
#define OTA_TESTS_TEMP_DIR_H

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the helper goes out of scope.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/ota-test-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    }
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  static int Remove(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
  }
  std::string path_;
};

#endif  // OTA_TESTS_TEMP_DIR_H
