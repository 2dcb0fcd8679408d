// Network devices as the kernel lists them under /sys/class/net. Callers
// check the name against the interface pattern first.
#pragma once
#include <sys/stat.h>

#include <charconv>
#include <string>
#include <string_view>

#include "config/config.h"

namespace ovelix::runtime {

inline bool deviceExists(std::string_view name) {
    struct stat st{};
    return ::stat(("/sys/class/net/" + std::string(name)).c_str(), &st) == 0;
}

// The kernel's interface index of a device (/sys/class/net/<name>/ifindex),
// or 0 when there is no such device now (no device has index 0). A device
// deleted and created again under its old name gets a new index.
inline int deviceIndex(std::string_view name) {
    auto text = config::readWholeFile("/sys/class/net/" + std::string(name) + "/ifindex", 64);
    int index = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), index).ec != std::errc()) return 0;
    return index;
}

}  // namespace ovelix::runtime
