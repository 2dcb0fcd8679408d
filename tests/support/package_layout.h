// What the router package installs (CMakeLists.txt's install rules): every
// path with its mode, for the tests of the install and of the sandboxed
// router, which runs that same install.
#pragma once

#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace ovelix::test {

struct packagePath {
    std::string_view path;    // router path
    mode_t mode;              // with the file type: S_IFREG | 0755, S_IFDIR | 0755
    std::string_view source;  // its file under package/files, if any
};

inline const std::vector<packagePath>& packageLayout() {
    static const std::vector<packagePath> layout = {
        {"/usr/bin/ovelix", S_IFREG | 0755, ""},
        {"/etc/init.d/ovelix", S_IFREG | 0755, "ovelix.init"},
        {"/etc/init.d/ovelix-subscriptions", S_IFREG | 0755, "ovelix-subscriptions.init"},
        {"/etc/uci-defaults/99-ovelix", S_IFREG | 0755, "ovelix.defaults"},
        {"/usr/share/ovelix/firewall.include", S_IFREG | 0644, "ovelix.firewall"},
        {"/usr/libexec/rpcd/ovelix", S_IFREG | 0755, "ovelix.rpcd"},
        {"/usr/share/rpcd/acl.d/ovelix.json", S_IFREG | 0644, "ovelix.acl.json"},
        {"/www/cgi-bin/ovelix-api", S_IFREG | 0755, "ovelix.cgi"},
        {"/usr/share/ovelix/core", S_IFDIR | 0755, ""},  // the core bundle's folder, empty
    };
    return layout;
}

}  // namespace ovelix::test
