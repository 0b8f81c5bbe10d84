// The one check of a serial device path before anything opens it.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::mavlink {

// Checks a serial device path and returns the device it names. The path must resolve to a
// character device. A path that is not in a directory of /dev/ closed to other users (anyone may
// create entries in /tmp or /dev/shm) must resolve to a pseudo-terminal under /dev/pts/, and both
// the entry and the terminal must belong to root or to this process's user. With `open_check` the
// device is also opened (O_NOCTTY, so it never becomes the controlling terminal) and must be a
// terminal; a device held exclusively by another opener counts as one.
base::Result<std::string> CheckSerialDevice(const std::string& path, bool open_check);

}  // namespace corvane::mavlink
