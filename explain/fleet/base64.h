// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_BASE64_H
#define OTA_EXPLAIN_BASE64_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Counter states inside a summary's JSON line, in the standard alphabet with
// padding (RFC 4648).
std::string base64_encode(const uint8_t* bytes, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}
// False for anything base64_encode does not write.
bool base64_decode(std::string_view text, std::vector<uint8_t>* bytes);

#endif  // OTA_EXPLAIN_BASE64_H
