// The HTTP client's reading of responses.  Raw header text: pairs come only from lines with a colon
// and a value, their names and values trimmed and free of line breaks.  Whole responses: the input,
// cut at NUL bytes, is what a loopback server answers to the client's first, second, ... connection
// (redirects, their bodies and chunked trailers, their targets' answers); a client with a cancel
// flag and one without must come to the same result, status, body, error text and headers.  Every
// request goes to that server: it is named as the proxy of every URL.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http_client.h"
#include "fuzz_support.h"

namespace {

constexpr int kWaitMs = 2000;  // each transfer's limit

// The listening socket and the proxy settings, made once for the process.
int Listener(uint16_t& port) {
    static uint16_t listening = 0;
    static const int fd = [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fuzz::Check(s >= 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fuzz::Check(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(s, 16) == 0);
        socklen_t len = sizeof(a);
        fuzz::Check(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0);
        listening = ntohs(a.sin_port);
        const std::string proxy = "http://127.0.0.1:" + std::to_string(listening);
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            setenv(name, proxy.c_str(), 1);
        for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
        return s;
    }();
    port = listening;
    return fd;
}

// Answers each connection with the next piece (the last one again once they run out) after its
// request's headers, then ends its side of the stream; a connection is closed only once the client
// closes it, so that a reset never cuts what the client still reads.  Until `stop` is set.
void Serve(int listener, const std::vector<std::string>& pieces, const std::atomic<bool>& stop) {
    struct Connection {
        int fd;
        std::string request;
        bool answered;
    };
    std::vector<Connection> open;
    size_t next = 0;
    while (!stop.load()) {
        std::vector<pollfd> wait{{listener, POLLIN, 0}};
        for (const Connection& c : open) wait.push_back({c.fd, POLLIN, 0});
        if (poll(wait.data(), wait.size(), 20) <= 0) continue;
        if (wait[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) open.push_back({fd, std::string(), false});
        }
        for (size_t i = 1; i < wait.size(); ++i) {
            if (wait[i].revents == 0) continue;
            Connection& c = open[i - 1];
            char buffer[4096];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.answered) continue;
            c.request.append(buffer, static_cast<size_t>(n));
            if (c.request.find("\r\n\r\n") == std::string::npos) continue;
            const std::string& answer = pieces[std::min(next++, pieces.size() - 1)];
            for (size_t sent = 0; sent < answer.size();) {
                const ssize_t m = send(c.fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += static_cast<size_t>(m);
            }
            shutdown(c.fd, SHUT_WR);
            c.answered = true;
        }
        std::erase_if(open, [](const Connection& c) { return c.fd < 0; });
    }
    for (const Connection& c : open) close(c.fd);
}

struct Outcome {
    int result = 0;
    long code = 0;
    std::string body;
    std::string error;
    std::vector<HttpClient::Header> headers;
};

Outcome Fetch(const std::vector<std::string>& pieces, bool withFlag) {
    uint16_t port = 0;
    const int listener = Listener(port);
    std::atomic<bool> stop{false};
    std::thread server([&] { Serve(listener, pieces, stop); });
    std::atomic<bool> cancel{false};
    Outcome out;
    {
        HttpClient client;
        if (withFlag) client.SetCancelFlag(&cancel);
        client.SetOption(HttpOption::kTimeoutMs, kWaitMs);
        client.SetOption(HttpOption::kMaxRedirects, 3);
        client.Get("http://fuzz.test/start");
        out.result = client.GetResult();
        out.code = client.GetResponseCode();
        out.body = client.GetResponseBody();
        out.error = client.GetErrorText();
        out.headers = client.GetResponseHeaders();
    }
    stop = true;
    server.join();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    size_t bytes = 0;
    for (const HttpClient::Header& header : ParseResponseHeaders(raw)) {
        fuzz::Check(header.first.find('\n') == std::string::npos && header.second.find('\n') == std::string::npos);
        fuzz::Check(!header.second.empty());
        fuzz::Check(header.first == TrimWhitespaceA(header.first));
        fuzz::Check(header.second == TrimWhitespaceA(header.second));
        bytes += header.first.size() + header.second.size();
    }
    fuzz::Check(bytes <= raw.size());
    // The splitter itself, with a limit taken from the input.
    std::vector<std::string> pieces;
    const int limit = size > 0 ? static_cast<int>(data[0] % 5) - 1 : -1;
    SplitLimitedA(": \r", raw, pieces, limit);
    if (limit > 0) fuzz::Check(pieces.size() <= static_cast<size_t>(limit));
    for (const std::string& piece : pieces) fuzz::Check(!piece.empty());

    // The responses, through the client both ways.
    std::vector<std::string> answers;
    for (size_t start = 0;;) {
        const size_t end = raw.find('\0', start);
        answers.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos || answers.size() == 4) break;
        start = end + 1;
    }
    const Outcome plain = Fetch(answers, false);
    const Outcome flagged = Fetch(answers, true);
    fuzz::Check(plain.body.size() <= kHttpMaxBodyBytes);
    // A time-out's words and moment depend on the machine's load.
    if (plain.result == 28 || flagged.result == 28) return 0;
    fuzz::Check(plain.result == flagged.result);
    fuzz::Check(plain.code == flagged.code);
    fuzz::Check(plain.body == flagged.body);
    fuzz::Check(plain.error == flagged.error);
    fuzz::Check(plain.headers == flagged.headers);
    return 0;
}
