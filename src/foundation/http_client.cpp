#include "foundation/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>

#include "foundation/lock.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"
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
    // A name lookup cannot be called off: a transfer that ends (called off, or timed out) while one
    // runs leaves libcurl's lookup thread to end and clean up by itself rather than waiting for it.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
}

HttpClient::~HttpClient() {
    if (handle_ != nullptr) {
        curl_easy_setopt(Curl(handle_), CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_cleanup(Curl(handle_));
    }
    if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
    if (headerList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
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
    case HttpOption::kTimeoutSeconds: rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, value); break;
    case HttpOption::kTimeoutMs: rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, value); break;
    case HttpOption::kFollowLocation: rc = curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, value); break;
    case HttpOption::kMaxRedirects: rc = curl_easy_setopt(h, CURLOPT_MAXREDIRS, value); break;
    }
    return rc == CURLE_OK;
}

bool HttpClient::SetRedirectProtocols(const std::string& protocols) {
    return handle_ != nullptr &&
           curl_easy_setopt(Curl(handle_), CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) == CURLE_OK;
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

// A redirect that keeps the PUT sends its data again from the start.
int HttpClient::SeekCallback(void* context, int64_t offset, int origin) {
    static_assert(std::is_same_v<int64_t, curl_off_t>, "libcurl's offsets");
    auto* client = static_cast<HttpClient*>(context);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > client->upload_.size())
        return CURL_SEEKFUNC_CANTSEEK;
    client->uploadOffset_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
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
    // libcurl keeps the Referer of the last redirect it followed for the handle's next request.
    curl_easy_setopt(h, CURLOPT_REFERER, nullptr);
    if (headerList_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headerList_));
    curl_slist* list = nullptr;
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
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &HttpClient::SeekCallback);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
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
    if (Cancelled()) {
        result_ = CURLE_ABORTED_BY_CALLBACK;
    } else {
        result_ = RunTransfer();
    }
    return FinishPerform();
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
    // libcurl leaves the words of a failure it got past (a reused connection found dead, the
    // request sent again on a new one) in its buffer: a success has none.
    if (result_ == CURLE_OK) errorBuffer_[0] = '\0';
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
    // A redirect that led nowhere leaves the redirect's status, as when libcurl follows it.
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
