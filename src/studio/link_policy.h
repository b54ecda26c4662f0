// The link policy that keeps the main window on the backend's pages: which
// navigations go ahead, and which addresses go to the default browser.
// Pure functions of the URL, the backend origin and the opener, so they run
// without a window.
#pragma once

#include <functional>
#include <string_view>

#include "backend/backend_origin.h"
#include "platform/result.h"
#include "platform/url/url.h"

namespace velto {

// Opens a URL text in the default browser.
using BrowserOpener = std::function<Result<void>(std::string_view url)>;

// An "https" URL without user name or password.
[[nodiscard]] bool passes_external_link_test(const url::Url& url);

// Hands a passing URL to the opener; does nothing otherwise. The opener's
// failure is dropped.
void open_in_browser(const url::Url& url, const BrowserOpener& opener);

// Before the backend announces itself only the internal content may load;
// afterwards only the backend's origin, and any other address is offered to
// the browser. Main thread, like every change of the origin.
[[nodiscard]] bool decide_navigation(const url::Url& url, const BackendOrigin& origin,
                                     const BrowserOpener& opener);

// Offers the address to the browser and refuses the new window, always.
[[nodiscard]] bool decide_new_window(const url::Url& url, const BrowserOpener& opener);

}  // namespace velto
