#include "ppp/ipsec_seam.h"

namespace ovelix::ppp::ipsecSeam {

namespace {
const char* const unavailable = "L2TP/IPsec is not available in this build";
}

Result<int> allocateIPsecPort() { return fail(unavailable); }
Status guardIPsec(bool, const config::rule&) { return fail(unavailable); }
Status startIPsec(const config::rule&) { return fail(unavailable); }
void stopIPsec(std::string_view) {}
bool activeIPsec(std::string_view) { return false; }

}  // namespace ovelix::ppp::ipsecSeam
