// SPDX-License-Identifier: Apache-2.0
#include "errno_names.h"

#include <cstddef>

namespace {

// Index is the errno value. 41 and 58 are unused: Linux spells them
// EWOULDBLOCK and EDEADLOCK only as aliases of 11 and 35.
constexpr const char* kNames[] = {
    nullptr,         "EPERM",          "ENOENT",       "ESRCH",           "EINTR",
    "EIO",           "ENXIO",          "E2BIG",        "ENOEXEC",         "EBADF",
    "ECHILD",        "EAGAIN",         "ENOMEM",       "EACCES",          "EFAULT",
    "ENOTBLK",       "EBUSY",          "EEXIST",       "EXDEV",           "ENODEV",
    "ENOTDIR",       "EISDIR",         "EINVAL",       "ENFILE",          "EMFILE",
    "ENOTTY",        "ETXTBSY",        "EFBIG",        "ENOSPC",          "ESPIPE",
    "EROFS",         "EMLINK",         "EPIPE",        "EDOM",            "ERANGE",
    "EDEADLK",       "ENAMETOOLONG",   "ENOLCK",       "ENOSYS",          "ENOTEMPTY",
    "ELOOP",         nullptr,          "ENOMSG",       "EIDRM",           "ECHRNG",
    "EL2NSYNC",      "EL3HLT",         "EL3RST",       "ELNRNG",          "EUNATCH",
    "ENOCSI",        "EL2HLT",         "EBADE",        "EBADR",           "EXFULL",
    "ENOANO",        "EBADRQC",        "EBADSLT",      nullptr,           "EBFONT",
    "ENOSTR",        "ENODATA",        "ETIME",        "ENOSR",           "ENONET",
    "ENOPKG",        "EREMOTE",        "ENOLINK",      "EADV",            "ESRMNT",
    "ECOMM",         "EPROTO",         "EMULTIHOP",    "EDOTDOT",         "EBADMSG",
    "EOVERFLOW",     "ENOTUNIQ",       "EBADFD",       "EREMCHG",         "ELIBACC",
    "ELIBBAD",       "ELIBSCN",        "ELIBMAX",      "ELIBEXEC",        "EILSEQ",
    "ERESTART",      "ESTRPIPE",       "EUSERS",       "ENOTSOCK",        "EDESTADDRREQ",
    "EMSGSIZE",      "EPROTOTYPE",     "ENOPROTOOPT",  "EPROTONOSUPPORT", "ESOCKTNOSUPPORT",
    "EOPNOTSUPP",    "EPFNOSUPPORT",   "EAFNOSUPPORT", "EADDRINUSE",      "EADDRNOTAVAIL",
    "ENETDOWN",      "ENETUNREACH",    "ENETRESET",    "ECONNABORTED",    "ECONNRESET",
    "ENOBUFS",       "EISCONN",        "ENOTCONN",     "ESHUTDOWN",       "ETOOMANYREFS",
    "ETIMEDOUT",     "ECONNREFUSED",   "EHOSTDOWN",    "EHOSTUNREACH",    "EALREADY",
    "EINPROGRESS",   "ESTALE",         "EUCLEAN",      "ENOTNAM",         "ENAVAIL",
    "EISNAM",        "EREMOTEIO",      "EDQUOT",       "ENOMEDIUM",       "EMEDIUMTYPE",
    "ECANCELED",     "ENOKEY",         "EKEYEXPIRED",  "EKEYREVOKED",     "EKEYREJECTED",
    "EOWNERDEAD",    "ENOTRECOVERABLE", "ERFKILL",     "EHWPOISON",
};

}  // namespace

// Returns nullptr for negative values, for values past the table's end, and for the table's own
// empty slots (0, 41 and 58). Any other value in range gets its name: 13 gives "EACCES" and 11
// gives "EAGAIN".
const char* linux_errno_name(long long value) {
  // The table length is cast to long long, so the comparison stays signed. Without the cast, a
  // negative value would be converted to a huge unsigned number instead of failing the check. The
  // value < 0 test already catches negatives before this point either way.
  if (value < 0 || value >= static_cast<long long>(sizeof(kNames) / sizeof(kNames[0]))) {
    return nullptr;
  }
  // Here value lies in [0, table length), so the index is in bounds. It may still land on a
  // nullptr slot.
  return kNames[value];
}

// Works for any value, known or not. 13 gives "EACCES (13)". An unnamed value such as 41, 9999 or
// -5 gives only its digits: "41", "9999", "-5".
std::string errno_text(long long value) {
  const char* name = linux_errno_name(value);
  // Decimal digits, with a leading '-' for a negative value. They are built before the name check
  // because both branches use them.
  std::string digits = std::to_string(value);
  if (name == nullptr) return digits;
  return std::string(name) + " (" + digits + ")";
}
