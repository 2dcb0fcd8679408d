#include "config/init.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ovelix::config {

namespace {

// System-log lines may hold bytes that are not UTF-8; `.` must still match
// them one by one, so those patterns work on bytes. (The name patterns only
// know ASCII classes, where both encodings agree.)
enum class over { utf8, bytes };

std::unique_ptr<re2::RE2> compile(const char* pattern, over text = over::utf8) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    if (text == over::bytes) o.set_encoding(re2::RE2::Options::EncodingLatin1);
    auto re = std::make_unique<re2::RE2>(pattern, o);
    if (!re->ok()) {
        std::fprintf(stderr, "regexp: Compile(%s): %s\n", pattern, re->error().c_str());
        std::exit(2);
    }
    return re;
}

// Compiled once per process, in this order; readers only read.
struct namePatterns {
    std::unique_ptr<re2::RE2> interfaceName = compile("^[A-Za-z0-9_.-]{1,15}$");
    std::unique_ptr<re2::RE2> identifier = compile("^[A-Za-z0-9_]{1,15}$");
    std::unique_ptr<re2::RE2> pppName = compile("^[A-Za-z][A-Za-z0-9_]{0,9}$");
    std::unique_ptr<re2::RE2> hostName = compile("^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?\\.?$");
};

struct logPatterns {
    std::unique_ptr<re2::RE2> pppd = compile("pppd\\[([0-9]+)\\]: (.*)$", over::bytes);
    std::unique_ptr<re2::RE2> netifd = compile("netifd: ([A-Za-z][A-Za-z0-9_]*) \\([0-9]+\\): (.*)$", over::bytes);
};

const namePatterns& names() {
    static const namePatterns p;
    return p;
}

const logPatterns& logs() {
    static const logPatterns p;
    return p;
}

bool matches(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

}  // namespace

void init() {
    // The start-up order of every process: the API field and action tables,
    // the name patterns, the netifd protocol once-guard, the log-line
    // patterns, the empty process registry, the list column table. Tables of
    // subsystems this build does not contain yet are simply absent; the
    // process registry builds its empty table on first use.
    names();
    logs();
}

const re2::RE2& interfaceNamePattern() { return *names().interfaceName; }
const re2::RE2& identifierPattern() { return *names().identifier; }
const re2::RE2& pppNamePattern() { return *names().pppName; }
const re2::RE2& hostNamePattern() { return *names().hostName; }
const re2::RE2& pppdLogPattern() { return *logs().pppd; }
const re2::RE2& netifdLogPattern() { return *logs().netifd; }

bool validInterfaceName(std::string_view s) { return matches(interfaceNamePattern(), s); }
bool validIdentifier(std::string_view s) { return matches(identifierPattern(), s); }
bool validPPPName(std::string_view s) { return matches(pppNamePattern(), s); }
bool validHostName(std::string_view s) { return matches(hostNamePattern(), s); }

}  // namespace ovelix::config
