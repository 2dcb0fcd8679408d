#include "sources/rule_set_refresh.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/destination_sets.h"
#include "config/save_hooks.h"
#include "config/validate.h"
#include "guard/write_config.h"
#include "sources/http_client.h"
#include "sources/rule_set_upload.h"
#include "system/whole_file.h"

namespace ovelix::sources {

namespace {

struct refreshRequest {
    std::string ID;
};

const json::recordTable<refreshRequest>& jsonTable(const refreshRequest*) {
    static const auto t = json::makeTable<refreshRequest>("sources.refreshRequest", {{
        json::member("id", &refreshRequest::ID),
    }});
    return t;
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One download as the set's new content and format.
Status download(config::destinationSet& set) {
    httpResult got = httpGet({.url = set.URL, .timeLimit = ruleSetDownloadLimit, .maxBody = maxRuleSetDownloadBytes});
    switch (got.outcome) {
    case httpOutcome::ok:
        break;
    case httpOutcome::badURL:
    case httpOutcome::transport:
        // The client's words only: the URL may carry a token.
        return fail(wrapf(Error(got.detail), "更新 {}", set.Name));
    default:
        return fail(errorf("更新 {} 失败：HTTP {} 或内容过大", set.Name, got.status));
    }
    if (got.body.size() >= 3 && got.body.starts_with("SRS")) {
        set.Format = "srs";
        set.Content = base64::encode(got.body);
    } else {
        set.Format = unicode::trimSpace(got.body).starts_with('{') ? "json" : "text";
        // In the form the file will hold it, so that the size limits see
        // what is stored.
        set.Content = unicode::replaceInvalidUTF8(got.body);
    }
    set.Updated = unixNow();
    return {};
}

// The bytes a set's content will take once normalised, as far as is known
// before the conversion: a binary set counts at its own size.
std::size_t contentBytes(const config::destinationSet& set) {
    if (set.Format != "srs") return set.Content.size();
    return set.Content.size() / 4 * 3;
}

// Whether `next` is `current` with nothing but the update times of some sets
// changed (everything else of the configuration is never touched here).
bool onlyUpdateTimesChanged(const config::config& next, const config::config& current) {
    if (next.RuleSets.size() != current.RuleSets.size()) return false;
    for (std::size_t i = 0; i < next.RuleSets.size(); ++i) {
        config::destinationSet set = next.RuleSets[i];
        set.Updated = current.RuleSets[i].Updated;
        if (!(set == current.RuleSets[i])) return false;
    }
    return true;
}

}  // namespace

refreshOutcome refreshDestinationSets(std::string_view id, const config::config& current) {
    config::config next = config::clone(current);
    std::vector<bool> refreshing(next.RuleSets.size(), false);
    for (std::size_t i = 0; i < next.RuleSets.size(); ++i) {
        const config::destinationSet& set = next.RuleSets[i];
        if (!id.empty() && set.ID != id) continue;
        if (set.URL.empty()) {
            if (!id.empty()) return {0, fail("该规则集没有更新URL")};
            continue;
        }
        refreshing[i] = true;
    }

    int count = 0;
    // What the sets will hold together: the downloads so far and the sets
    // not refreshed. Past the configuration's total the refresh cannot be
    // saved, so it stops there rather than hold up to 64 downloads of 4 MiB.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < next.RuleSets.size(); ++i)
        if (!refreshing[i]) kept += contentBytes(next.RuleSets[i]);
    std::size_t total = kept;
    for (std::size_t i = 0; i < next.RuleSets.size(); ++i) {
        if (!refreshing[i]) continue;
        config::destinationSet& set = next.RuleSets[i];
        if (auto got = download(set); !got) return {0, fail(got.error())};
        ++count;
        total += contentBytes(set);
        if (total > config::maxTotalContentBytes) return {0, fail("单份规则集最大4MiB，总计最大8MiB")};
    }
    if (count == 0) return {0, fail("没有可更新的规则集")};

    if (auto normalised = normalizeDestinationSets(next); !normalised) return {0, normalised};
    if (auto valid = config::validate(next); !valid) return {0, valid};

    // An unchanged list still gets its new update time, but there is nothing
    // to check or apply: the file is written as it stands.
    if (onlyUpdateTimesChanged(next, current)) return {count, guard::writeConfig(next)};
    config::config old = config::clone(current);
    return {count, config::saveConfig(old, next)};
}

Result<json::Value> refreshDestinationRPC(const config::config& current, int input) {
    auto text = system::readAtMost(input, refreshRequestLimit);
    if (!text) return fail(pathError("read", "/dev/stdin", text.error().code()));
    refreshRequest r;
    if (auto decoded = json::decodeFirst(*text, r); !decoded) return fail(decoded.error());
    refreshOutcome done = refreshDestinationSets(r.ID, current);
    if (!done.status) return fail(done.status.error());
    return json::Value(json::Object{{"ok", true}, {"count", done.count}});
}

}  // namespace ovelix::sources
