// A configuration of `count` direct access rules on br-lan, one LAN address
// each: the controller benchmarks' load without any proxy-core worker.
#pragma once

#include <vector>

#include <fmt/format.h>

#include "config/records.h"

namespace ovelix::bench {

inline config::config directRules(int count) {
    config::config c;
    c.LAN = "br-lan";
    std::vector<config::rule> rules;
    for (int i = 0; i < count; ++i) {
        config::rule r;
        r.Source = fmt::format("10.0.{}.{}", i / 200, 1 + i % 200);
        r.Mode = "direct";
        rules.push_back(r);
    }
    c.Rules = rules;
    return c;
}

}  // namespace ovelix::bench
