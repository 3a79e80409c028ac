#include "foundation/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "foundation/lock.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/name_lookup.h"
#include "platform/paths.h"

namespace {

NamedLock& InitLock() {
    static NamedLock lock(L"Unspecific");
    return lock;
}
std::atomic<bool> g_curlInitialised{false};

// libcurl's global state is set up once and never torn down: probe threads may still be in a
// transfer while the process exits, and a clean-up under them would pull their TLS state away.
void EnsureCurlInitialised() {
    if (g_curlInitialised.load(std::memory_order_acquire)) return;
    ScopedLock guard(&InitLock());
    if (g_curlInitialised.load(std::memory_order_relaxed)) return;
    curl_global_init(CURL_GLOBAL_ALL);
    g_curlInitialised.store(true, std::memory_order_release);
}

CURL* Curl(void* handle) {
    return static_cast<CURL*>(handle);
}

// A URL part as libcurl reads it, "" when the URL has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
}

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    return host.empty() || host.front() == '[' || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

constexpr const char* kWhitespace = " \t\r\n";
constexpr const char* kProtocols = "http,https";

}  // namespace

std::string HttpClient::CaBundlePath() {
    std::string dir = WideToUtf8(GetAppDir());
    if (dir.empty()) {
        dir = platform::ExecutablePath();
        const size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos) dir.resize(slash);
    }
    return dir + "/curl-ca-bundle.crt";
}

HttpClient::HttpClient() {
    static_assert(sizeof(errorBuffer_) >= CURL_ERROR_SIZE, "libcurl's error buffer size");
    EnsureCurlInitialised();
    handle_ = curl_easy_init();
    multi_ = curl_multi_init();
    CURL* h = Curl(handle_);
    if (h == nullptr) return;
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodyContext_);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerContext_);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpClient::ProgressCallback);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kHttpDefaultMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &HttpClient::SocketOptionCallback);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    // Without the bundle libcurl keeps its built-in path to the system's store.  The bundle is read
    // here, as a regular file within the cap (a FIFO would block the request for ever), and handed
    // over in memory in place of the system's file.
    if (const std::optional<std::string> ca = platform::ReadFile(CaBundlePath(), kHttpMaxCaBundleBytes)) {
        curl_blob blob{const_cast<char*>(ca->data()), ca->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Time-outs must not raise signals: clients run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
}

HttpClient::~HttpClient() {
    if (handle_ != nullptr) {
        curl_easy_setopt(Curl(handle_), CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_cleanup(Curl(handle_));
    }
    if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (headerList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
    if (resolveList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(resolveList_));
    if (connectList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(connectList_));
    if (downloadFile_ != nullptr) std::fclose(downloadFile_);
}

void HttpClient::SetUrl(const std::string& url) {
    url_ = url;
    if (handle_ != nullptr) curl_easy_setopt(Curl(handle_), CURLOPT_URL, url_.c_str());
}

void HttpClient::AddRequestHeader(const std::string& name, const std::string& value) {
    requestHeaders_.emplace_back(name, value);
}

bool HttpClient::SetOption(HttpOption option, long value) {
    if (handle_ == nullptr) return false;
    CURL* h = Curl(handle_);
    CURLcode rc = CURLE_UNKNOWN_OPTION;
    switch (option) {
    case HttpOption::kVerifyPeer: rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, value); break;
    case HttpOption::kVerifyHost: rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, value); break;
    case HttpOption::kTimeoutSeconds:
        rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, value);
        if (rc == CURLE_OK) timeoutMs_ = value * 1000;
        break;
    case HttpOption::kTimeoutMs:
        rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, value);
        if (rc == CURLE_OK) timeoutMs_ = value;
        break;
    case HttpOption::kFollowLocation:
        rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, value);
        if (rc == CURLE_OK) followLocation_ = value != 0;
        break;
    case HttpOption::kMaxRedirects:
        rc = curl_easy_setopt(h, CURLOPT_MAXREDIRS, value);
        if (rc == CURLE_OK) maxRedirects_ = value;
        break;
    }
    return rc == CURLE_OK;
}

bool HttpClient::SetRedirectProtocols(const std::string& protocols) {
    if (handle_ == nullptr) return false;
    return curl_easy_setopt(Curl(handle_), CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) == CURLE_OK;
}

void HttpClient::SetResponseLimitsForTest(size_t bodyBytes, size_t headerBytes) {
    if (bodyBytes != 0) maxBodyBytes_ = bodyBytes;
    if (headerBytes != 0) maxHeaderBytes_ = headerBytes;
}

size_t HttpClient::WriteCallback(char* data, size_t size, size_t count, void* context) {
    const auto* ctx = static_cast<const WriteContext*>(context);
    if (ctx == nullptr || ctx->client == nullptr) return 0;
    return ctx->client->OnWrite(*ctx, data, size * count);
}

size_t HttpClient::OnWrite(const WriteContext& context, const char* data, size_t length) {
    if (context.isHeader) {
        if (rawHeaders_.size() + length > maxHeaderBytes_) {
            overLimit_ = maxHeaderBytes_;
            return 0;
        }
        rawHeaders_.append(data, length);
        constexpr size_t kName = sizeof "Location:" - 1;
        if (cancel_ != nullptr && followLocation_ && length > kName && strncasecmp(data, "Location:", kName) == 0 &&
            !PinRedirect(TrimWhitespaceA(std::string(data + kName, length - kName))))
            return 0;
        return length;
    }
    if (downloadPath_.empty()) {
        if (body_.size() + length > maxBodyBytes_) {
            overLimit_ = maxBodyBytes_;
            return 0;
        }
        body_.append(data, length);
        return length;
    }
    if (downloadFile_ == nullptr) {
        downloadFile_ = std::fopen(downloadPath_.c_str(), "wb");
        if (downloadFile_ == nullptr) return 0;
    }
    return std::fwrite(data, 1, length, downloadFile_) == length ? length : 0;
}

size_t HttpClient::ReadCallback(char* buffer, size_t size, size_t count, void* context) {
    auto* client = static_cast<HttpClient*>(context);
    const size_t room = size * count;
    const size_t left = client->upload_.size() - client->uploadOffset_;
    const size_t n = left < room ? left : room;
    std::memcpy(buffer, client->upload_.data() + client->uploadOffset_, n);
    client->uploadOffset_ += n;
    return n;
}

int HttpClient::ProgressCallback(void* client, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<HttpClient*>(client)->Cancelled() ? 1 : 0;
}

int HttpClient::SocketOptionCallback(void* client, int fd, int) {
    const int size = static_cast<HttpClient*>(client)->sendBufferBase_ + 32;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

void HttpClient::ApplyHeaders() {
    // An empty Expect stops libcurl from sending "Expect: 100-continue" with a POST body.
    AddRequestHeader("Expect", "");
    responseHeaders_.clear();
    body_.clear();
    rawHeaders_.clear();
    errorBuffer_[0] = '\0';
    overLimit_ = 0;
    CURL* h = Curl(handle_);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_slist* list = static_cast<curl_slist*>(headerList_);
    for (const auto& [name, value] : requestHeaders_) {
        std::string line = value == "\n" ? name + ";" : value.empty() ? name + ":" : name + ": " + value;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown != nullptr) list = grown;
    }
    headerList_ = list;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
}

bool HttpClient::ApplyMethod() {
    CURL* h = Curl(handle_);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    if (method_.empty()) return false;
    if (method_ == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method_ == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        // Reads from the upload text, never from standard input.
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClient::ReadCallback);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    return true;
}

bool HttpClient::Get(const std::string& url) {
    if (handle_ == nullptr) return false;
    if (!url.empty()) SetUrl(url);
    upload_.clear();
    uploadOffset_ = 0;
    ApplyHeaders();
    if (!ApplyMethod()) curl_easy_setopt(Curl(handle_), CURLOPT_HTTPGET, 1L);
    requestState_ = 3;
    return Perform();
}

bool HttpClient::Post(const std::string& body) {
    if (handle_ == nullptr) return false;
    upload_ = body;
    uploadOffset_ = 0;
    ApplyHeaders();
    CURL* h = Curl(handle_);
    if (!ApplyMethod()) curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method_ != "PUT") {
        // The size is given so a body holding NUL bytes goes out whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, upload_.c_str());
    }
    requestState_ = 1;
    return Perform();
}

bool HttpClient::Perform() {
    redirectResult_ = CURLE_OK;
    redirectError_.clear();
    redirectsPinned_ = 0;
    result_ = Cancelled() ? CURLE_ABORTED_BY_CALLBACK : PinHost();
    const bool transfer = result_ == CURLE_OK;
    if (transfer) result_ = RunTransfer();
    // libcurl's words for the stop ("Failed writing header") would hide the reason.
    if (transfer && redirectResult_ != CURLE_OK) {
        result_ = redirectResult_;
        std::snprintf(
            errorBuffer_, sizeof errorBuffer_, "%s",
            redirectError_.empty() ? curl_easy_strerror(static_cast<CURLcode>(result_)) : redirectError_.c_str());
    }
    UnpinHost(transfer);
    return FinishPerform();
}

int HttpClient::PinHost() {
    if (cancel_ == nullptr) return CURLE_OK;
    CURLU* url = curl_url();
    if (url == nullptr) return CURLE_OUT_OF_MEMORY;
    std::string host, port;
    if (curl_url_set(url, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK) {
        host = UrlPart(url, CURLUPART_HOST);
        port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(url);
    // A URL libcurl cannot read fails in the transfer with libcurl's own words.
    if (IsAddressLiteral(host) || port.empty()) return CURLE_OK;

    const int64_t started = platform::MonotonicMs();
    platform::LookupOptions options;
    options.cancel = cancel_;
    options.limitMs = timeoutMs_ > 0 ? static_cast<int>(std::min<long>(timeoutMs_, INT32_MAX)) : -1;
    std::vector<std::string> addresses;
    switch (platform::LookupHostAddresses(host, options, addresses)) {
    case platform::LookupStatus::kFound: break;
    case platform::LookupStatus::kCancelled: return CURLE_ABORTED_BY_CALLBACK;
    default:
        std::snprintf(errorBuffer_, sizeof errorBuffer_, "Could not resolve host: %s", host.c_str());
        return CURLE_COULDNT_RESOLVE_HOST;
    }
    std::string entry = host + ":" + port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    curl_slist* list = curl_slist_append(nullptr, entry.c_str());
    if (list == nullptr) return CURLE_OUT_OF_MEMORY;
    CURL* h = Curl(handle_);
    curl_easy_setopt(h, CURLOPT_RESOLVE, list);
    if (resolveList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(resolveList_));
    resolveList_ = list;
    pinned_ = host + ":" + port;
    pinnedNow_ = true;
    // The lookup took its part of the request's time.
    if (timeoutMs_ > 0) {
        const int64_t left = timeoutMs_ - (platform::MonotonicMs() - started);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }
    return CURLE_OK;
}

// libcurl would look a redirect's new host up on a thread of its own, and calling the request off
// would then wait for that lookup to end.  The Location is seen before libcurl follows it: the host
// is looked up here, called off with the request, and libcurl connects to the address found; the
// name stays the URL's (Host header, TLS name and certificate check).
bool HttpClient::PinRedirect(const std::string& location) {
    long code = 0;
    CURL* h = Curl(handle_);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Only a Location libcurl is going to follow.
    if (code < 300 || code > 399 || (maxRedirects_ >= 0 && redirectsPinned_ >= maxRedirects_)) return true;
    ++redirectsPinned_;
    char* current = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* url = curl_url();
    if (url == nullptr) return true;
    std::string scheme, host, port;
    if (current != nullptr && curl_url_set(url, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        scheme = UrlPart(url, CURLUPART_SCHEME);
        host = UrlPart(url, CURLUPART_HOST);
        port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(url);
    // What libcurl refuses to follow, or needs no lookup, is left to libcurl.
    if ((scheme != "http" && scheme != "https") || IsAddressLiteral(host) || port.empty() ||
        (pinnedNow_ && host + ":" + port == pinned_))
        return true;

    platform::LookupOptions options;
    options.cancel = cancel_;
    double spent = 0;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &spent);
    if (timeoutMs_ > 0)
        options.limitMs = static_cast<int>(std::clamp<double>(timeoutMs_ - spent * 1000.0, 1.0, INT32_MAX));
    std::vector<std::string> addresses;
    switch (platform::LookupHostAddresses(host, options, addresses)) {
    case platform::LookupStatus::kFound: break;
    case platform::LookupStatus::kCancelled: redirectResult_ = CURLE_ABORTED_BY_CALLBACK; return false;
    default:
        redirectResult_ = CURLE_COULDNT_RESOLVE_HOST;
        redirectError_ = "Could not resolve host: " + host;
        return false;
    }
    const std::string& address = addresses.front();
    const bool v6 = address.find(':') != std::string::npos;
    const std::string entry = host + ":" + port + ":" + (v6 ? "[" + address + "]" : address) + ":" + port;
    // libcurl keeps the list's head and reads it at each new connection: appending needs no call.
    curl_slist* list = curl_slist_append(static_cast<curl_slist*>(connectList_), entry.c_str());
    if (list == nullptr) {
        redirectResult_ = CURLE_OUT_OF_MEMORY;
        return false;
    }
    if (connectList_ == nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, list);
    connectList_ = list;
    return true;
}

// A pinned address stays in libcurl's cache after the request: the next transfer takes it out
// again, unless it pins the host anew.
void HttpClient::UnpinHost(bool transferRan) {
    CURL* h = Curl(handle_);
    if (connectList_ != nullptr) {
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
        curl_slist_free_all(static_cast<curl_slist*>(connectList_));
        connectList_ = nullptr;
    }
    if (!pinnedNow_ && !transferRan) return;
    curl_slist* next = nullptr;
    if (pinnedNow_) {
        next = curl_slist_append(nullptr, ("-" + pinned_).c_str());
        if (timeoutMs_ > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
    }
    pinnedNow_ = false;
    if (resolveList_ == nullptr && next == nullptr) return;
    curl_easy_setopt(h, CURLOPT_RESOLVE, next);
    if (resolveList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(resolveList_));
    resolveList_ = next;
}

int HttpClient::RunTransfer() {
    CURL* h = Curl(handle_);
    auto* multi = static_cast<CURLM*>(multi_);
    if (multi == nullptr) return curl_easy_perform(h);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
    // Without a cancel flag libcurl's own timers decide how long each wait is.
    const int slice = cancel_ != nullptr ? kHttpCancelSliceMs : 1000;
    CURLcode result = CURLE_GOT_NOTHING;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (Cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, slice, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, h);
    return result;
}

bool HttpClient::FinishPerform() {
    CURL* h = Curl(handle_);
    requestState_ = 0;
    requestHeaders_.clear();
    if (downloadFile_ != nullptr) {
        std::fclose(downloadFile_);
        downloadFile_ = nullptr;
    }
    downloadPath_.clear();
    method_.clear();
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    uploadResumeOffset_ = -1;
    downloadResumeOffset_ = -1;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (headerList_ != nullptr) {
        curl_slist_free_all(static_cast<curl_slist*>(headerList_));
        headerList_ = nullptr;
    }
    if (result_ == CURLE_ABORTED_BY_CALLBACK && errorBuffer_[0] == '\0')
        std::snprintf(errorBuffer_, sizeof errorBuffer_, "%s", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    if (overLimit_ != 0 && result_ != CURLE_OK) {
        std::snprintf(errorBuffer_, sizeof errorBuffer_, "Response larger than %zu bytes", overLimit_);
    }
    responseHeaders_ = ParseResponseHeaders(rawHeaders_);
    return result_ == CURLE_OK;
}

long HttpClient::GetResponseCode() const {
    long code = 0;
    if (handle_ == nullptr || curl_easy_getinfo(Curl(handle_), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return -1;
    return code;
}

std::string HttpClient::UrlEncode(const std::string& text) const {
    if (handle_ == nullptr) return std::string();
    char* encoded = curl_easy_escape(Curl(handle_), text.data(), static_cast<int>(text.size()));
    if (encoded == nullptr) return std::string();
    std::string out(encoded);
    curl_free(encoded);
    return out;
}

void SplitLimitedA(const char* delimiters, const std::string& text, std::vector<std::string>& out, int limit) {
    const std::string_view delims(delimiters == nullptr ? "" : delimiters);
    size_t pos = text.find_first_not_of(delims);
    int pieces = 0;
    while (pos != std::string::npos && pos < text.size()) {
        if (limit != -1 && pieces + 1 >= limit) {
            out.push_back(text.substr(pos));
            return;
        }
        const size_t end = text.find_first_of(delims, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        ++pieces;
        if (end == std::string::npos) return;
        pos = text.find_first_not_of(delims, end);
    }
}

std::string TrimWhitespaceA(const std::string& text) {
    const size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

std::vector<HttpClient::Header> ParseResponseHeaders(const std::string& raw) {
    std::vector<HttpClient::Header> headers;
    std::vector<std::string> lines;
    SplitLimitedA("\n", raw, lines, -1);
    for (const std::string& line : lines) {
        // Trimmed first, so "Name:\r" counts as a line with nothing after its colon.
        std::vector<std::string> pieces;
        SplitLimitedA(":", TrimWhitespaceA(line), pieces, 2);
        if (pieces.size() != 2) continue;
        headers.emplace_back(TrimWhitespaceA(pieces[0]), TrimWhitespaceA(pieces[1]));
    }
    return headers;
}
