#include "foundation/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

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

constexpr const char* kWhitespace = " \t\r\n";
constexpr const char* kProtocols = "http,https";

// A transfer thread's end, as its waiter sees it.
class TransferEnd {
public:
    void Finish(int result) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            result_ = result;
            done_ = true;
        }
        ended_.notify_all();
    }
    bool WaitFor(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
    }
    bool Done() {
        std::lock_guard<std::mutex> guard(mutex_);
        return done_;
    }
    int Result() {
        std::lock_guard<std::mutex> guard(mutex_);
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    int result_ = CURLE_ABORTED_BY_CALLBACK;
};

// Transfers a call-off left in one of libcurl's name lookups: libcurl waits for its lookup thread
// before it lets a handle go, and a lookup cannot be called off.  Each ends by itself once its
// lookup returns (its abort flag then stops it) and is joined here: by the next request that can be
// called off, or at exit.  The keeper itself is never destroyed, so a probe thread that calls a
// request off while the process exits still finds it (and then waits for its transfer itself).
class LeftTransfers {
public:
    static LeftTransfers& Get() {
        static LeftTransfers* left = [] {
            auto* keeper = new LeftTransfers;
            std::atexit([] { Get().JoinAll(); });
            return keeper;
        }();
        return *left;
    }
    void Adopt(std::thread thread, std::shared_ptr<TransferEnd> end) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (exiting_) {
            lock.unlock();
            thread.join();
            return;
        }
        JoinEnded();
        left_.emplace_back(std::move(thread), std::move(end));
    }
    void Reap() {
        std::lock_guard<std::mutex> guard(mutex_);
        JoinEnded();
    }

private:
    LeftTransfers() = default;
    void JoinEnded() {
        for (auto it = left_.begin(); it != left_.end();) {
            if (it->second->Done()) {
                it->first.join();
                it = left_.erase(it);
            } else {
                ++it;
            }
        }
    }
    void JoinAll() {
        // A child made by fork has none of these threads: only their parent joins them.
        if (getpid() != owner_) return;
        std::vector<std::pair<std::thread, std::shared_ptr<TransferEnd>>> left;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            exiting_ = true;
            left.swap(left_);
        }
        for (auto& entry : left) entry.first.join();
    }

    const pid_t owner_ = getpid();
    std::mutex mutex_;
    bool exiting_ = false;
    std::vector<std::pair<std::thread, std::shared_ptr<TransferEnd>>> left_;
};

}  // namespace

struct HttpClient::Exchange {
    struct WriteContext {
        int isHeader;
        Exchange* exchange;
    };

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (easy != nullptr) {
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (headerList != nullptr) curl_slist_free_all(headerList);
        if (downloadFile != nullptr) std::fclose(downloadFile);
    }

    static size_t WriteCallback(char* data, size_t size, size_t count, void* context);
    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* context);
    static int SeekCallback(void* context, int64_t offset, int origin);
    static int ProgressCallback(void* exchange, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    static int SocketOptionCallback(void* exchange, int fd, int purpose);
    size_t OnWrite(const WriteContext& context, const char* data, size_t length);
    // The transfer on the exchange's multi handle; libcurl's result.
    int Run();

    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // the transfers' loop and connection cache
    // Set by a call-off: the transfer ends at its next turn.
    std::atomic<bool> abort{false};
    int sendBufferBase = 65536;
    WriteContext bodyContext{0, this};
    WriteContext headerContext{1, this};
    std::string body;
    std::string rawHeaders;
    std::string downloadPath;
    FILE* downloadFile = nullptr;
    // POST and PUT data, and how much of the PUT data libcurl has taken.
    std::string upload;
    size_t uploadOffset = 0;
    curl_slist* headerList = nullptr;
    size_t maxBodyBytes = kHttpMaxBodyBytes;
    size_t maxHeaderBytes = kHttpMaxHeaderBytes;
    size_t overLimit = 0;  // the limit a response ran past, 0 when none
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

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
    x_ = NewExchange();
}

HttpClient::~HttpClient() = default;

void* HttpClient::Easy() const {
    return x_ != nullptr ? x_->easy : nullptr;
}

std::shared_ptr<HttpClient::Exchange> HttpClient::NewExchange() const {
    EnsureCurlInitialised();
    auto x = std::make_shared<Exchange>();
    x->easy = curl_easy_init();
    x->multi = curl_multi_init();
    x->maxBodyBytes = maxBodyBytes_;
    x->maxHeaderBytes = maxHeaderBytes_;
    CURL* h = x->easy;
    if (h == nullptr) return x;
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x->bodyContext);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x->headerContext);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x->errorBuffer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::ProgressCallback);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, x.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, followLocation_ ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols_.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Exchange::SocketOptionCallback);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, x.get());
    // Without the bundle libcurl keeps its built-in path to the system's store.  The bundle is read
    // here, as a regular file within the cap (a FIFO would block the request for ever), and handed
    // over in memory in place of the system's file.
    if (const std::optional<std::string> ca = platform::ReadFile(CaBundlePath(), kHttpMaxCaBundleBytes)) {
        curl_blob blob{const_cast<char*>(ca->data()), ca->size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verifyPeer_);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verifyHost_);
    curl_easy_setopt(h, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Time-outs must not raise signals: clients run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs_);
    if (!url_.empty()) curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    return x;
}

void HttpClient::SetUrl(const std::string& url) {
    url_ = url;
    if (Easy() != nullptr) curl_easy_setopt(Easy(), CURLOPT_URL, url_.c_str());
}

void HttpClient::AddRequestHeader(const std::string& name, const std::string& value) {
    requestHeaders_.emplace_back(name, value);
}

bool HttpClient::SetOption(HttpOption option, long value) {
    CURL* h = Easy();
    if (h == nullptr) return false;
    CURLcode rc = CURLE_UNKNOWN_OPTION;
    switch (option) {
    case HttpOption::kVerifyPeer:
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, value);
        if (rc == CURLE_OK) verifyPeer_ = value;
        break;
    case HttpOption::kVerifyHost:
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, value);
        if (rc == CURLE_OK) verifyHost_ = value;
        break;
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
    if (Easy() == nullptr || curl_easy_setopt(Easy(), CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) != CURLE_OK)
        return false;
    redirectProtocols_ = protocols;
    return true;
}

void HttpClient::SetResponseLimitsForTest(size_t bodyBytes, size_t headerBytes) {
    if (bodyBytes != 0) maxBodyBytes_ = x_->maxBodyBytes = bodyBytes;
    if (headerBytes != 0) maxHeaderBytes_ = x_->maxHeaderBytes = headerBytes;
}

std::string HttpClient::GetResponseBody() const {
    return x_->body;
}

std::string HttpClient::GetErrorText() const {
    return std::string(x_->errorBuffer);
}

size_t HttpClient::Exchange::WriteCallback(char* data, size_t size, size_t count, void* context) {
    const auto* ctx = static_cast<const WriteContext*>(context);
    if (ctx == nullptr || ctx->exchange == nullptr) return 0;
    return ctx->exchange->OnWrite(*ctx, data, size * count);
}

size_t HttpClient::Exchange::OnWrite(const WriteContext& context, const char* data, size_t length) {
    if (context.isHeader) {
        if (rawHeaders.size() + length > maxHeaderBytes) {
            overLimit = maxHeaderBytes;
            return 0;
        }
        rawHeaders.append(data, length);
        return length;
    }
    if (downloadPath.empty()) {
        if (body.size() + length > maxBodyBytes) {
            overLimit = maxBodyBytes;
            return 0;
        }
        body.append(data, length);
        return length;
    }
    if (downloadFile == nullptr) {
        downloadFile = std::fopen(downloadPath.c_str(), "wb");
        if (downloadFile == nullptr) return 0;
    }
    return std::fwrite(data, 1, length, downloadFile) == length ? length : 0;
}

size_t HttpClient::Exchange::ReadCallback(char* buffer, size_t size, size_t count, void* context) {
    auto* x = static_cast<Exchange*>(context);
    const size_t room = size * count;
    const size_t left = x->upload.size() - x->uploadOffset;
    const size_t n = left < room ? left : room;
    std::memcpy(buffer, x->upload.data() + x->uploadOffset, n);
    x->uploadOffset += n;
    return n;
}

// A redirect that keeps the PUT sends its data again from the start.
int HttpClient::Exchange::SeekCallback(void* context, int64_t offset, int origin) {
    static_assert(std::is_same_v<int64_t, curl_off_t>, "libcurl's offsets");
    auto* x = static_cast<Exchange*>(context);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > x->upload.size())
        return CURL_SEEKFUNC_CANTSEEK;
    x->uploadOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int HttpClient::Exchange::ProgressCallback(void* exchange, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<Exchange*>(exchange)->abort.load() ? 1 : 0;
}

int HttpClient::Exchange::SocketOptionCallback(void* exchange, int fd, int) {
    const int size = static_cast<Exchange*>(exchange)->sendBufferBase + 32;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return CURL_SOCKOPT_OK;
}

void HttpClient::ApplyHeaders() {
    // An empty Expect stops libcurl from sending "Expect: 100-continue" with a POST body.
    AddRequestHeader("Expect", "");
    responseHeaders_.clear();
    x_->body.clear();
    x_->rawHeaders.clear();
    x_->errorBuffer[0] = '\0';
    x_->overLimit = 0;
    x_->downloadPath = downloadPath_;
    CURL* h = x_->easy;
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent_.c_str());
    // libcurl keeps the Referer of the last redirect it followed for the handle's next request.
    curl_easy_setopt(h, CURLOPT_REFERER, nullptr);
    if (x_->headerList != nullptr) curl_slist_free_all(x_->headerList);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : requestHeaders_) {
        std::string line = value == "\n" ? name + ";" : value.empty() ? name + ":" : name + ": " + value;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown != nullptr) list = grown;
    }
    x_->headerList = list;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
}

bool HttpClient::ApplyMethod() {
    CURL* h = x_->easy;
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
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::ReadCallback);
        curl_easy_setopt(h, CURLOPT_READDATA, x_.get());
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Exchange::SeekCallback);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, x_.get());
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x_->upload.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    return true;
}

bool HttpClient::Get(const std::string& url) {
    if (Easy() == nullptr) return false;
    if (!url.empty()) SetUrl(url);
    x_->upload.clear();
    x_->uploadOffset = 0;
    ApplyHeaders();
    if (!ApplyMethod()) curl_easy_setopt(x_->easy, CURLOPT_HTTPGET, 1L);
    requestState_ = 3;
    return Perform();
}

bool HttpClient::Post(const std::string& body) {
    if (Easy() == nullptr) return false;
    x_->upload = body;
    x_->uploadOffset = 0;
    ApplyHeaders();
    CURL* h = x_->easy;
    if (!ApplyMethod()) curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method_ != "PUT") {
        // The size is given so a body holding NUL bytes goes out whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x_->upload.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, x_->upload.c_str());
    }
    requestState_ = 1;
    return Perform();
}

bool HttpClient::Perform() {
    if (Cancelled()) {
        result_ = CURLE_ABORTED_BY_CALLBACK;
    } else if (cancel_ == nullptr) {
        result_ = x_->Run();
    } else {
        result_ = RunCancellable();
    }
    return FinishPerform();
}

// libcurl follows the redirects itself, with or without a flag, so both come to the same.  What
// a call-off cannot end at once is a name lookup of libcurl's (the host's, a redirect's, a
// proxy's): libcurl waits for it before it lets the handle go.  So the transfer runs on a thread
// of its own, and a call-off that finds it in such a lookup leaves the thread and its handle to
// end by themselves.
int HttpClient::RunCancellable() {
    LeftTransfers::Get().Reap();
    const std::shared_ptr<Exchange> x = x_;
    x->abort = false;
    auto end = std::make_shared<TransferEnd>();
    std::thread thread([x, end] { end->Finish(x->Run()); });
    while (!end->WaitFor(kHttpCancelSliceMs)) {
        if (!Cancelled()) continue;
        x->abort = true;
        curl_multi_wakeup(x->multi);
        if (end->WaitFor(kHttpCallOffGraceMs)) break;
        LeftTransfers::Get().Adopt(std::move(thread), std::move(end));
        // The handle left behind is the transfer thread's until it ends.
        x_ = NewExchange();
        x_->downloadPath = downloadPath_;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    thread.join();
    return end->Result();
}

int HttpClient::Exchange::Run() {
    if (multi == nullptr) return curl_easy_perform(easy);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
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
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (abort.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // libcurl's own timers decide how long each wait is; a call-off wakes the wait up.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Waits for a name lookup of libcurl's that is still running.
    curl_multi_remove_handle(multi, easy);
    return result;
}

bool HttpClient::FinishPerform() {
    CURL* h = x_->easy;
    requestState_ = 0;
    requestHeaders_.clear();
    if (x_->downloadFile != nullptr) {
        std::fclose(x_->downloadFile);
        x_->downloadFile = nullptr;
    }
    downloadPath_.clear();
    x_->downloadPath.clear();
    method_.clear();
    if (h != nullptr) {
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    }
    uploadResumeOffset_ = -1;
    downloadResumeOffset_ = -1;
    if (x_->headerList != nullptr) {
        curl_slist_free_all(x_->headerList);
        x_->headerList = nullptr;
    }
    char* error = x_->errorBuffer;
    if (result_ == CURLE_ABORTED_BY_CALLBACK && error[0] == '\0')
        std::snprintf(error, CURL_ERROR_SIZE, "%s", curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    if (x_->overLimit != 0 && result_ != CURLE_OK) {
        std::snprintf(error, CURL_ERROR_SIZE, "Response larger than %zu bytes", x_->overLimit);
    }
    responseHeaders_ = ParseResponseHeaders(x_->rawHeaders);
    return result_ == CURLE_OK;
}

long HttpClient::GetResponseCode() const {
    long code = 0;
    if (Easy() == nullptr || curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return -1;
    return code;
}

std::string HttpClient::UrlEncode(const std::string& text) const {
    if (Easy() == nullptr) return std::string();
    char* encoded = curl_easy_escape(Easy(), text.data(), static_cast<int>(text.size()));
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
