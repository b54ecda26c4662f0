/*
 * Decides whether the window follows a link, the browser is offered it, or it is dropped.
 */
#include "studio/link_policy.h"

#include <string>

#include "config/builtin_context.h"

namespace velto {

bool passes_external_link_test(const url::Url& url) {
    return url.scheme() == "https" && url.username_view().empty() && url.password_view().empty();
}

void open_in_browser(const url::Url& url, const BrowserOpener& opener) {
    if (!passes_external_link_test(url) || !opener) return;
    (void)opener(url.href());
}

bool decide_navigation(const url::Url& url, const BackendOrigin& origin,
                       const BrowserOpener& opener) {
    // Without a backend origin only internal pages load, by scheme or by that scheme's name under
    // .localhost; anything else is refused without being offered to the browser.
    if (!origin.text) {
        if (url.scheme() == config::k_internal_scheme) return true;
        const std::string internal_host = std::string(config::k_internal_scheme) + ".localhost";
        return url.hostname() == internal_host;
    }
    if (url.origin_ascii() == *origin.text) return true;
    // A plain http link to another origin opens nowhere: the window refuses it and it fails the
    // https test.
    open_in_browser(url, opener);
    return false;
}

bool decide_new_window(const url::Url& url, const BrowserOpener& opener) {
    open_in_browser(url, opener);
    return false;
}

}  // namespace velto
