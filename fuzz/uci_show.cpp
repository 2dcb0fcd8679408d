// The reading of `uci show` output (what the stage reads back after a
// batch): what it accepts, printed again the way show prints it, reads back
// the same.
#include "fuzz.h"
#include "ppp/uci_stage.h"

using namespace ovelix;

namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    auto shown = ppp::parseUciShow(input);
    if (!shown) return;
    std::string printed;
    for (const auto& [name, section] : *shown) {
        printed += name + "=" + quoted(section.type) + "\n";
        for (const auto& [option, values] : section.options) {
            printed += name + "." + option + "=";
            for (std::size_t i = 0; i < values.size(); ++i) printed += (i ? " " : "") + quoted(values[i]);
            printed += "\n";
        }
    }
    auto again = ppp::parseUciShow(printed);
    fuzz::require(again.has_value(), "printed again, it reads");
    fuzz::require(again->size() == shown->size(), "the same sections");
    for (const auto& [name, section] : *shown) {
        auto found = again->find(name);
        fuzz::require(found != again->end() && found->second.type == section.type, "the same type");
        for (const auto& [option, values] : section.options) {
            auto o = found->second.options.find(option);
            fuzz::require(o != found->second.options.end() && o->second == values, "the same values");
        }
    }
}
