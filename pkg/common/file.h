#pragma once
// Files and failed calls in Go's words: what the operator and vardle read
// from the file system, and the cause of a failed system call.

#include <string>

#include "pkg/errors/errors.h"

namespace ostrel::common {

// The cause of a failed call in Go's words: strerror's text, its first letter
// in lower case ("no such file or directory").
std::string ErrnoText(int e);
// A file's content, as Go's os.ReadFile gives it; a failure names the call and
// its cause: "open <path>: permission denied", "read <path>: is a directory".
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace ostrel::common
