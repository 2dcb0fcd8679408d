// Whether a network device exists now, as the kernel lists it under
// /sys/class/net. Callers check the name against the interface pattern first.
#pragma once
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace ovelix::runtime {

inline bool deviceExists(std::string_view name) {
    struct stat st{};
    return ::stat(("/sys/class/net/" + std::string(name)).c_str(), &st) == 0;
}

}  // namespace ovelix::runtime
