// Field tables of the configuration records: JSON keys in file order and
// their omission rules. Include this to marshal or unmarshal any of the
// records of config/records.h with json::marshal and json::unmarshal.
#pragma once

#include "base/json_record.h"
#include "config/records.h"

namespace ovelix::config {

const json::recordTable<listBinding>& jsonTable(const listBinding*);
const json::recordTable<listSelection>& jsonTable(const listSelection*);
const json::recordTable<applyTargets>& jsonTable(const applyTargets*);
const json::recordTable<rule>& jsonTable(const rule*);
const json::recordTable<node>& jsonTable(const node*);
const json::recordTable<forward>& jsonTable(const forward*);
const json::recordTable<forwardUser>& jsonTable(const forwardUser*);
const json::recordTable<wirelessRule>& jsonTable(const wirelessRule*);
const json::recordTable<destinationSet>& jsonTable(const destinationSet*);
const json::recordTable<subscription>& jsonTable(const subscription*);
const json::recordTable<config>& jsonTable(const config*);

}  // namespace ovelix::config
