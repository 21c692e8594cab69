#pragma once

#include <string_view>

namespace qg::web {

// The one page (servers/web/page/index.html): HTML with its style and
// script inline, so the browser fetches nothing else.
extern const std::string_view kPage;

}  // namespace qg::web
