// The L2TP/IPsec operations the dialler and the status reader call, held
// apart until the IPsec module is part of the build: an L2TP/IPsec exit then
// fails to dial with a clear error, is never shown active, and stopping it
// does nothing beyond the netifd down.
//
// Module floor: ppp (floor 6).
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::ppp::ipsecSeam {

Result<int> allocateIPsecPort();
Status guardIPsec(bool add, const config::rule& exit);
Status startIPsec(const config::rule& exit);
void stopIPsec(std::string_view network);
bool activeIPsec(std::string_view network);

}  // namespace ovelix::ppp::ipsecSeam
