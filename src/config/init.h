// Process start-up: the values every process builds once before dispatch and
// only reads afterwards.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace ovelix::config {

// Builds the process-wide values in their fixed order. A pattern that does
// not compile ends the process (status 2). Safe to call more than once.
void init();

// The name patterns (anchored; match with RE2::PartialMatch or the helpers).
const re2::RE2& interfaceNamePattern();  // ^[A-Za-z0-9_.-]{1,15}$
const re2::RE2& identifierPattern();     // ^[A-Za-z0-9_]{1,15}$
const re2::RE2& pppNamePattern();        // ^[A-Za-z][A-Za-z0-9_]{0,9}$
const re2::RE2& hostNamePattern();       // DNS host name, optional trailing dot
// System-log lines: pppd (1: process number, 2: message) and netifd
// (1: interface name, 2: message).
const re2::RE2& pppdLogPattern();
const re2::RE2& netifdLogPattern();

bool validInterfaceName(std::string_view s);
bool validIdentifier(std::string_view s);
bool validPPPName(std::string_view s);
bool validHostName(std::string_view s);

}  // namespace ovelix::config
