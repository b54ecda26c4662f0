/*
 * Performs one blocking GET with a libcurl easy handle and streams the body into the caller's
 * BodySink. http_get turns the request and the settings into libcurl options and gives the
 * callbacks one shared Transfer, which lives on its stack until the request ends. While
 * curl_easy_perform runs, on_header fills the response head, on_body passes the head and then the
 * bytes to the sink, and on_progress asks the caller whether to go on. A callback that ends the
 * transfer first records why in Transfer::stop, and http_get makes the outcome's failure from
 * that.
 */
#include "updates/service/http_get.h"

#include <curl/curl.h>

#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log.h"
#include "updates/service/errors.h"
#include "updates/service/proxy.h"

namespace velto::updates::service {
namespace {

constexpr const char* k_updater_name = "velto-studio-updater";
// An eleventh redirect fails the request, and kind_of reports it as Transport.
constexpr long k_max_redirects = 10;
// All response headers of one request, redirects included. libcurl has a
// limit of its own; this one does not depend on its version.
constexpr std::size_t k_max_header_bytes = 256 * 1024;
// The longest header value the head keeps; longer ones are kept empty.
constexpr std::size_t k_max_kept_value = 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// Frees the whole chain from the node it is given, so the owner must hold the first node.
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The once_flag keeps two threads from running curl_global_init at the same time. The code is
// kept, so after a failure later calls report the same error and do not try again.
Result<void> initialise_curl() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (code != CURLE_OK) {
        return fail(UpdateServiceError::Transport,
                    std::string("cannot initialise libcurl: ") + curl_easy_strerror(code));
    }
    return {};
}

// Which side ended the transfer. None means that no callback did, so libcurl's own code and error
// text explain the failure.
enum class Stop { None, Sink, Status, Headers, Caller };

// The callbacks reach this through their user pointer. It owns nothing: the handle, the sink and
// keep_going must outlive curl_easy_perform.
struct Transfer {
    CURL* handle = nullptr;
    BodySink* sink = nullptr;
    BodyPolicy policy = BodyPolicy::SuccessOnly;
    const std::function<bool()>* keep_going = nullptr;
    // Not reset by a new status line, unlike the head, so a chain of redirects shares one
    // allowance.
    std::size_t header_bytes = 0;
    Stop stop = Stop::None;
    ResponseHead head{};
    bool begun = false;
};

// Hands the sink the final response's head, once.
bool begin_body(Transfer& transfer) noexcept {
    // Only the first chunk of a body, or http_get after an empty one, gets past this line.
    if (transfer.begun) return true;
    transfer.begun = true;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.head.status);
    // libcurl reports -1 when the service announced no length; content_length is then left alone.
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0) {
        transfer.head.content_length = static_cast<std::uint64_t>(length);
    }
    return transfer.sink->begin(transfer.head);
}

// A return value other than the size given ends the transfer with an error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // With SuccessOnly the page of a 404 is cut off at its first chunk. With Any it goes to the
    // sink, which can read the status from the head.
    if (transfer.policy == BodyPolicy::SuccessOnly) {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (!is_success(status)) {
            transfer.stop = Stop::Status;
            return 0;
        }
    }
    // The sink gets the head before the first bytes, and append is not called when begin refuses.
    if (!begin_body(transfer) || !transfer.sink->append({data, length})) {
        transfer.stop = Stop::Sink;
        return 0;
    }
    return length;
}

// Keeps the few header values a resumed download needs, of the latest
// response only: each status line (a redirect, an interim response) starts
// the head again.
void note_header(ResponseHead& head, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // Without this, the ETag of a 302 would pass for the final file's when the final response
        // carries none.
        head = {};
        return;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and leaves here.
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    // Emptied and not cut, because a shortened validator or range could pass for a real one: 1024
    // bytes are kept, 1025 are not.
    if (value.size() > k_max_kept_value) value = {};
    // Header names ignore case, and HTTP/2 sends them in lower case, so "etag" has to match as
    // well. The lengths must be equal because strncasecmp over the name's length alone would take
    // "E" for "ETag".
    const auto is = [name](const char* wanted) {
        return name.size() == std::strlen(wanted) &&
               ::strncasecmp(name.data(), wanted, name.size()) == 0;
    };
    // When a header occurs twice in one response, the last value stays.
    if (is("Content-Range")) head.content_range = value;
    if (is("ETag")) head.etag = value;
    if (is("Last-Modified")) head.last_modified = value;
}

// Receives one header line per call, line ending included. A total of exactly 262144 bytes still
// passes; one byte more ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.header_bytes += length;
    if (transfer.header_bytes > k_max_header_bytes) {
        transfer.stop = Stop::Headers;
        return 0;
    }
    note_header(transfer.head, {data, length});
    return length;
}

// A result other than zero makes libcurl abort the transfer. keep_going is the caller's code and
// may throw, but an exception must not pass through libcurl's C frames, and leaving this noexcept
// function would terminate the program, so a throw counts as a wish to stop.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.keep_going == nullptr || !*transfer.keep_going) return 0;
    bool going = false;
    try {
        going = (*transfer.keep_going)();
    } catch (...) {
        going = false;
    }
    if (going) return 0;
    transfer.stop = Stop::Caller;
    return 1;
}

// Ignores case, so that a configured "accept" also replaces the default Accept.
bool has_header(const RequestSettings& settings, const char* name) {
    for (const Header& header : settings.headers) {
        if (::strcasecmp(header.name.c_str(), name) == 0) return true;
    }
    return false;
}

// Puts the configured headers first, then Accept unless they carry one, then If-Range. libcurl
// does not copy the list, so the caller must keep the result until the transfer is over.
Result<HeaderList> header_list(const RequestSettings& settings, std::string_view accept,
                               std::string_view if_range) {
    HeaderList list;
    auto add = [&list](const std::string& line) -> bool {
        // curl_slist_append copies the text and returns the first node, or null on failure, when
        // the old list is untouched and still owned. After a success the old pointer is released
        // before the reset, since it is normally the same node and reset would free the list it is
        // about to hold.
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) return false;
        (void)list.release();
        list.reset(grown);
        return true;
    };
    for (const Header& header : settings.headers) {
        // "Name;" is libcurl's way to send a header with an empty value;
        // "Name:" alone would remove the header instead.
        const std::string line =
            header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        if (!add(line)) {
            return fail(UpdateServiceError::Transport, "out of memory for the request headers");
        }
    }
    if (!has_header(settings, "Accept") && !add("Accept: " + std::string(accept))) {
        return fail(UpdateServiceError::Transport, "out of memory for the request headers");
    }
    if (!if_range.empty()) {
        // The validator came from an earlier response; one that could break
        // the request's framing is not sent.
        if (if_range.find_first_of("\r\n") != std::string_view::npos) {
            return fail(UpdateServiceError::BadSettings, "the validator is not a header value");
        }
        if (!add("If-Range: " + std::string(if_range))) {
            return fail(UpdateServiceError::Transport, "out of memory for the request headers");
        }
    }
    return list;
}

// Collects the first failure of a run of curl_easy_setopt calls.
class Options {
public:
    explicit Options(CURL* handle) : m_handle(handle) {}
    template <class Value>
    void set(CURLoption option, Value value) {
        // Once an option fails the rest are skipped, so one look at code() covers the whole run.
        // curl_easy_setopt is variadic and converts nothing: a numeric option needs a long, hence
        // 1L and not 1 at the calls.
        if (m_code == CURLE_OK) m_code = curl_easy_setopt(m_handle, option, value);
    }
    [[nodiscard]] CURLcode code() const { return m_code; }

private:
    CURL* m_handle;
    CURLcode m_code = CURLE_OK;
};

// What a caller may want to tell apart: a slow or silent service, one whose
// certificate does not hold, and everything else that breaks a request.
UpdateServiceError kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return UpdateServiceError::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return UpdateServiceError::Tls;
        // Failed name lookups, refused connections and too many redirects, among others, end up
        // here.
        default:
            return UpdateServiceError::Transport;
    }
}

// details is the request's error buffer. When it is empty, the text is just libcurl's general
// wording for the code.
Error curl_failure(CURLcode code, const char* details) {
    std::string text = curl_easy_strerror(code);
    if (details && *details) text += std::string(": ") + details;
    return make_error(kind_of(code), std::move(text));
}

}  // namespace

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

std::string user_agent() {
    return std::string(k_updater_name) + "/" + VELTO_UPDATER_VERSION;
}

CertificateLocations certificate_locations(const char* default_file, const char* default_dir) {
    const auto chosen = [](const char* variable, const char* fallback, int kind) -> std::string {
        // Each variable is judged on its own, and one that is set wins without a check, even when
        // it is empty. Only the fallback must exist and be of the right kind; stat follows
        // symbolic links, so a linked bundle counts.
        if (const char* set = std::getenv(variable)) return set;
        struct stat seen {};
        if (::stat(fallback, &seen) == 0 && (seen.st_mode & S_IFMT) == static_cast<mode_t>(kind)) {
            return fallback;
        }
        return {};
    };
    return {chosen("SSL_CERT_FILE", default_file, S_IFREG),
            chosen("SSL_CERT_DIR", default_dir, S_IFDIR)};
}

// Blocks until the transfer ends. A failure found before curl_easy_perform returns status 0 and
// leaves the sink untouched.
GetOutcome http_get(const url::Url& url, const GetRequest& request, const ServiceSettings& settings,
                    BodySink& sink) {
    if (auto ready = initialise_curl(); !ready) return {0, ready.error()};
    const EasyHandle handle(curl_easy_init());
    if (!handle) {
        return {0, make_error(UpdateServiceError::Transport, "cannot create a libcurl handle")};
    }
    auto headers = header_list(settings.request, request.accept, request.if_range);
    if (!headers) return {0, std::move(headers).error()};

    const UpdaterSettings& updater = settings.updater;
    const RequestSettings& requests = settings.request;
    const std::string address(url.href_without_fragment());
    const CertificateLocations certificates = certificate_locations();
    const ProxyChoice proxy =
        choose_proxy(requests, url.scheme(), [](const char* name) { return std::getenv(name); });
    const std::string agent = user_agent();
    char details[CURL_ERROR_SIZE] = {};
    Transfer transfer{handle.get(), &sink, request.body_policy, &request.keep_going};
    // From 100 without a last byte gives "100-", and from 0 to 99 gives "0-99". From 0 without a
    // last byte gives an empty text, and no Range header is sent. libcurl adds the "bytes="
    // itself.
    const std::string range =
        request.range_from > 0 || request.range_last
            ? std::to_string(request.range_from) + "-" +
                  (request.range_last ? std::to_string(*request.range_last) : std::string())
            : std::string();

    Options options(handle.get());
    options.set(CURLOPT_URL, address.c_str());
    options.set(CURLOPT_ERRORBUFFER, details);
    // No SIGALRM for timeouts: in a threaded program it may hit any thread.
    // The resolver runs in a thread of its own and obeys the timeouts.
    options.set(CURLOPT_NOSIGNAL, 1L);
    // Limits the first URL; redirects have their own list below.
    options.set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never weakens the transport: from HTTPS it may only lead
    // to HTTPS unless plain HTTP is allowed for the whole updater.
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, k_max_redirects);
    options.set(CURLOPT_REDIR_PROTOCOLS_STR,
                updater.dangerous_insecure_transport_protocol ? "http,https" : "https");
    options.set(CURLOPT_HTTPHEADER, headers->get());
    options.set(CURLOPT_USERAGENT, agent.c_str());

    // libcurl reads zero as "no limit"; here it means "no time at all".
    const auto milliseconds = [](std::chrono::milliseconds value) {
        return std::max(1L, static_cast<long>(value.count()));
    };
    options.set(CURLOPT_CONNECTTIMEOUT_MS, milliseconds(requests.connect_timeout));
    std::chrono::milliseconds timeout = request.timeout;
    // The shorter time wins: with a timeout of 30 s and 5 s left for the run, the request gets 5
    // s. A run that is already over returns here, because the clamp above would turn the rest into
    // 1 ms and still start a connection.
    if (requests.deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *requests.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {0, make_error(UpdateServiceError::Timeout, "the time for this run is up")};
        }
        timeout = std::min(timeout, left);
    }
    // Spans the whole transfer, redirects and body included, while the connect timeout spans only
    // the connection phase.
    options.set(CURLOPT_TIMEOUT_MS, milliseconds(timeout));
    // A transfer that stays below this rate for stall_time ends with libcurl's timeout code, so
    // callers see Timeout here too.
    options.set(CURLOPT_LOW_SPEED_LIMIT, requests.stall_bytes_per_second);
    options.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(requests.stall_time.count()));

    // Two separate checks: the peer option covers the certificate's chain, the host option whether
    // the certificate names the host. For the host, 2 is libcurl's value for the full check.
    const long verify_peer = updater.dangerous_accept_invalid_certs ? 0L : 1L;
    const long verify_host = updater.dangerous_accept_invalid_hostnames ? 0L : 2L;
    options.set(CURLOPT_SSL_VERIFYPEER, verify_peer);
    options.set(CURLOPT_SSL_VERIFYHOST, verify_host);
    if (!certificates.file.empty()) options.set(CURLOPT_CAINFO, certificates.file.c_str());
    if (!certificates.directory.empty()) {
        options.set(CURLOPT_CAPATH, certificates.directory.c_str());
    }
    // A connection to an HTTPS proxy has its own TLS session, and libcurl does not apply the
    // options above to it.
    options.set(CURLOPT_PROXY_SSL_VERIFYPEER, verify_peer);
    options.set(CURLOPT_PROXY_SSL_VERIFYHOST, verify_host);
    if (!certificates.file.empty()) {
        options.set(CURLOPT_PROXY_CAINFO, certificates.file.c_str());
    }
    if (!certificates.directory.empty()) {
        options.set(CURLOPT_PROXY_CAPATH, certificates.directory.c_str());
    }
    // Empty texts mean "no proxy" and "no exemptions", and keep libcurl
    // from consulting the environment on its own.
    options.set(CURLOPT_PROXY, proxy.proxy.c_str());
    options.set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());

    options.set(CURLOPT_WRITEFUNCTION, &on_body);
    options.set(CURLOPT_WRITEDATA, &transfer);
    options.set(CURLOPT_HEADERFUNCTION, &on_header);
    options.set(CURLOPT_HEADERDATA, &transfer);
    if (!range.empty()) options.set(CURLOPT_RANGE, range.c_str());
    // libcurl keeps progress calls off by default, so on_progress runs only once NOPROGRESS is
    // cleared.
    if (request.keep_going) {
        options.set(CURLOPT_XFERINFOFUNCTION, &on_progress);
        options.set(CURLOPT_XFERINFODATA, &transfer);
        options.set(CURLOPT_NOPROGRESS, 0L);
    }
    // Nothing is sent when an option did not take; otherwise a lost limit or certificate setting
    // would go unnoticed.
    if (options.code() != CURLE_OK) return {0, curl_failure(options.code(), details)};

    const CURLcode code = curl_easy_perform(handle.get());
    GetOutcome outcome;
    // Read after a failure too, so that the caller can see under which status the body broke off.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
    // A completed transfer is no failure, whatever its status: a 404 received under
    // BodyPolicy::Any comes back with its status alone, and the caller has to test it.
    if (code == CURLE_OK) {
        // An empty successful body still has a head the sink must see.
        if (is_success(outcome.status) && !begin_body(transfer)) outcome.failure = sink.refusal();
        return outcome;
    }
    switch (transfer.stop) {
        case Stop::Sink:
            outcome.failure = sink.refusal();
            break;
        // The status is known by now, so a 503 with an error page gives 503 and HttpStatus, while
        // a 503 with no body gives only the status.
        case Stop::Status:
            outcome.failure = make_error(UpdateServiceError::HttpStatus,
                                         "the body of an unsuccessful response was dropped");
            break;
        case Stop::Headers:
            outcome.failure =
                make_error(UpdateServiceError::TooLarge, "the response headers are too large");
            break;
        case Stop::Caller:
            outcome.failure = make_error(UpdateServiceError::Transport, "the transfer was stopped");
            break;
        case Stop::None:
            outcome.failure = curl_failure(code, details);
            break;
    }
    return outcome;
}

}  // namespace velto::updates::service
