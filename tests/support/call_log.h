// The call log that the stand-ins of uci, ubus, fw4, the firewall and the
// init scripts write when their log variables name one file: one JSON line
// per run ({"tool", "argv", "rc"} and, for a uci batch, "batch", the words of
// every command it read), in the order the runs ended.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovelix::ktest {

// One line per run: the tool and its arguments ("uci commit network",
// "ubus call network reload"), uci's -q and stage options (-p/-t DIR) left
// out, " (rc N)" after a run that failed (" (rc none)" for one logged before
// it ended, such as a hanging init script); after a batch run, each command
// it read as "uci batch: set network.vpn=interface". Lines that are not
// JSON are skipped.
inline std::vector<std::string> loggedCalls(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        std::vector<std::string> argv = j["argv"];
        const bool uci = j["tool"] == "uci";
        std::string text = j["tool"];
        for (std::size_t i = 0; i < argv.size(); ++i) {
            if (uci && argv[i] == "-q") continue;
            if (uci && (argv[i] == "-p" || argv[i] == "-t")) {
                ++i;
                continue;
            }
            text += " " + argv[i];
        }
        if (j["rc"].is_null()) text += " (rc none)";
        else if (j["rc"] != 0) text += " (rc " + std::to_string(int(j["rc"])) + ")";
        out.push_back(text);
        for (const auto& words : j.value("batch", nlohmann::json::array())) {
            std::string command = "uci batch:";
            for (const auto& w : words) command += " " + w.get<std::string>();
            out.push_back(command);
        }
    }
    return out;
}

}  // namespace ovelix::ktest
