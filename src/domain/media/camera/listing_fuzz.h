// Fuzzing entry for the parsers of the camera tools' listings (libcamera "--list-cameras", V4L2
// "--info" and "--list-formats-ext"), whose text comes from outside programs.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::media {

// `data` is fed to every listing parser. Every camera must have a name, every mode a width and a
// height above 0, every format must be non-empty, appear once and occur in the text, and a card
// type must occur in the text. A failure names the broken rule.
base::Status FuzzCameraListings(std::span<const std::uint8_t> data);

}  // namespace corvane::media
