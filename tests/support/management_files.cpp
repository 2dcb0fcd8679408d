#include "support/management_files.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/derived.h"

namespace ovelix::test {

std::string preparedRevision(std::string_view file) {
    auto decoded = config::decodeConfig(file);
    if (decoded.error) ADD_FAILURE() << "configuration does not decode: " << decoded.error->text();
    if (auto ok = config::assignL2TPPorts(decoded.value); !ok) ADD_FAILURE() << ok.error().text();
    return config::configRevision(decoded.value);
}

Status holdUbusCalls(const sandbox& router, std::string_view match) {
    std::string ubus = router.run("readlink -f /bin/ubus").out;
    while (!ubus.empty() && ubus.back() == '\n') ubus.pop_back();
    if (ubus.empty()) return fail("no ubus in the router");
    if (auto ok = router.writeFile("/run/held-ubus",
                                   "#!/bin/sh\ncase \"$*\" in *" + shellQuote(match) + "*)\n"
                                   "  touch /run/waiting; for i in $(seq 600); do [ -e /run/go ] && break; sleep 0.05; done ;;\n"
                                   "esac\nexec " + ubus + " \"$@\"\n",
                                   0755);
        !ok)
        return ok;
    if (router.run("ln -sfn /run/held-ubus /bin/ubus").status != 0) return fail("cannot replace /bin/ubus");
    return {};
}

}  // namespace ovelix::test
