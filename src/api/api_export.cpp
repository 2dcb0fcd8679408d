// The list text of a download.
#include "api/api_handlers.h"
#include "texttransfer/list_transfer.h"

namespace ovelix::api {

Result<std::string> exportListText(std::string_view resource, const config::config& config) {
    auto exported = texttransfer::exportTextRows(resource, config);
    if (!exported) return fail(exported.error());
    return std::move(exported->text);
}

}  // namespace ovelix::api
