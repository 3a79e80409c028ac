// A blocking HTTP/HTTPS client over one libcurl easy handle: GET or POST of a ready-made body,
// extra request headers for one request, the body in memory (or in a file), the response headers
// as name/value pairs, the response code and libcurl's error text.
//
// A client belongs to one thread; clients on different threads run in parallel.  Certificates
// are checked against "curl-ca-bundle.crt" in the program folder when that file is a regular
// file of at most kHttpMaxCaBundleBytes, else against the system's store.  Only http and https
// are spoken, also after a redirect.
//
// Another thread can call a client's requests off through a cancel flag: a window that waits for
// a request is closed at once, however silent the server, its name server or a proxy's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The options callers change; each maps to one libcurl option.
enum class HttpOption {
    kVerifyPeer,      // 0 or 1
    kVerifyHost,      // 0 or 2
    kTimeoutSeconds,  // whole transfer, connection set-up included
    kTimeoutMs,       // the same in milliseconds
    kFollowLocation,  // 0 or 1
    kMaxRedirects,    // -1 for no limit
};

// Body and header text kept per request; a response past either limit ends the transfer with a
// write error.  libcurl decodes gzip, brotli and zstd, so a small reply can unpack to far more.
inline constexpr size_t kHttpMaxBodyBytes = 8u << 20;
inline constexpr size_t kHttpMaxHeaderBytes = 1u << 20;
inline constexpr long kHttpDefaultMaxRedirects = 10;
// How often a request that can be called off looks at its flag while it waits.
inline constexpr int kHttpCancelSliceMs = 50;
// Largest CA bundle read (4 MiB); a larger one, or one that is no regular file, is no bundle.
inline constexpr size_t kHttpMaxCaBundleBytes = size_t{4} << 20;

class HttpClient {
public:
    using Header = std::pair<std::string, std::string>;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void SetUrl(const std::string& url);
    // Applies to the next request only.  The value "\n" sends the header with an empty value
    // ("Name;").
    void AddRequestHeader(const std::string& name, const std::string& value);
    bool SetOption(HttpOption option, long value);
    // Schemes a redirect may lead to, as libcurl's list ("https", "http,https").
    bool SetRedirectProtocols(const std::string& protocols);
    // "" (the default) lets Get and Post choose; "GET", "POST", "PUT" or any other verb.
    void SetMethod(const std::string& method) { method_ = method; }
    // Writes the next response body to this file instead of memory; "" for memory.
    void SetDownloadPath(const std::string& path) { downloadPath_ = path; }
    // Lower limits for tests; 0 keeps the default.
    void SetResponseLimitsForTest(size_t bodyBytes, size_t headerBytes);
    // Once *flag is set, a request in progress ends within kHttpCancelSliceMs and fails (libcurl's
    // "aborted by callback"), and no request starts.  libcurl follows the redirects as it does
    // without a flag; a name lookup of its own that the call-off finds running (the host's, a
    // redirect's, a proxy's) is left to end by itself.  The flag must outlive the requests; null
    // (the default): requests cannot be called off.
    void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
    bool Cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    // True when a response arrived (whatever its status); see GetResponseCode.
    bool Get(const std::string& url = "");
    bool Post(const std::string& body);

    std::string GetResponseBody() const { return body_; }
    const std::vector<Header>& GetResponseHeaders() const { return responseHeaders_; }
    // The status of the last response; 0 when none arrived, -1 when libcurl cannot tell.
    long GetResponseCode() const;
    std::string GetErrorText() const { return std::string(errorBuffer_); }
    // libcurl's result code of the last request (0 is success).
    int GetResult() const { return result_; }
    // Percent-encodes every byte but A-Z a-z 0-9 - . _ ~; "" on failure.
    std::string UrlEncode(const std::string& text) const;

    // The process-wide CA bundle: "<program folder>/curl-ca-bundle.crt".
    static std::string CaBundlePath();

private:
    static size_t WriteCallback(char* data, size_t size, size_t count, void* context);
    static size_t ReadCallback(char* buffer, size_t size, size_t count, void* context);
    static int SeekCallback(void* context, int64_t offset, int origin);
    static int ProgressCallback(void* client, int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow);
    static int SocketOptionCallback(void* client, int fd, int purpose);

    struct WriteContext {
        int isHeader;
        HttpClient* client;
    };

    size_t OnWrite(const WriteContext& context, const char* data, size_t length);
    void ApplyHeaders();
    bool ApplyMethod();
    bool Perform();
    // The transfer on the client's multi handle; libcurl's result.
    int RunTransfer();
    bool FinishPerform();

    int sendBufferBase_ = 65536;
    void* handle_ = nullptr;  // CURL*
    FILE* downloadFile_ = nullptr;
    std::string downloadPath_;
    int requestState_ = 0;  // 3 GET, 1 POST, 0 idle
    WriteContext bodyContext_{0, this};
    WriteContext headerContext_{1, this};
    int64_t uploadResumeOffset_ = -1;
    int64_t downloadResumeOffset_ = -1;
    std::vector<Header> requestHeaders_;
    std::vector<Header> responseHeaders_;
    std::string body_;
    std::string rawHeaders_;
    std::string userAgent_ = "Mozilla/5.0";
    std::string url_;
    char errorBuffer_[256] = {};  // CURL_ERROR_SIZE
    std::string method_;
    void* headerList_ = nullptr;  // curl_slist*
    int timeout_ = 30;
    int result_ = 0;
    void* multi_ = nullptr;  // CURLM*, the transfers' loop and connection cache
    const std::atomic<bool>* cancel_ = nullptr;
    // PUT data and how much of it libcurl has taken.
    std::string upload_;
    size_t uploadOffset_ = 0;
    size_t maxBodyBytes_ = kHttpMaxBodyBytes;
    size_t maxHeaderBytes_ = kHttpMaxHeaderBytes;
    size_t overLimit_ = 0;  // the limit a response ran past, 0 when none
};

// Pieces of text between runs of delimiter characters; once `limit` pieces are reached the last
// is the rest of the text.  limit -1: no limit.
void SplitLimitedA(const char* delimiters, const std::string& text, std::vector<std::string>& out, int limit);
// Removes " \t\r\n" from both ends.
std::string TrimWhitespaceA(const std::string& text);
// Name/value pairs of raw response header text: one pair per line with a colon and a value;
// status lines, lines without a colon and lines with nothing after it are left out.
std::vector<HttpClient::Header> ParseResponseHeaders(const std::string& raw);
