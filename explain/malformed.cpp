/*
 * Names each MalformedKind by indexing a fixed table of words laid out in the enum's order.
 */
#include "malformed.h"

const char* malformed_kind_name(MalformedKind kind) {
  static const char* const kNames[kMalformedKindCount] = {
      "not-json", "other-schema", "member-order-or-kind", "out-of-range", "too-long",
      "pretty-printed", "utf-16", "tagged", "untagged"};
  return kNames[static_cast<int>(kind)];
}
