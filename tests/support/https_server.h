// The scripted HTTP/HTTPS server of https_server.py as a test peer, and a test CA made with
// openssl at test time.  Nothing here depends on GoogleTest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child.h"

namespace testsupport {

// A CA, a certificate for 127.0.0.1 that it signed, and a self-signed certificate for 127.0.0.1.
struct TestPki {
    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string selfSignedCert;
    std::string selfSignedKey;
};
// Writes the files into dir; false when openssl is missing or failed.
bool MakeTestPki(const std::string& dir, TestPki& out);

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::map<std::string, std::string> form;  // query and form body, decoded

    // The first header of that name (case ignored), "" when absent; `found` tells which.
    std::string Header(const std::string& name, bool* found = nullptr) const;
};

class ScriptedHttpServer {
public:
    ScriptedHttpServer() = default;
    ~ScriptedHttpServer() { Stop(); }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // script: the JSON text described in https_server.py.  With cert and key it speaks HTTPS.
    bool Start(const std::string& workDir, const std::string& script, const std::string& cert = "",
               const std::string& key = "");
    void Stop();
    uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
    std::string Origin() const;

    // What the server saw so far.  Each event is logged before the server answers, so once a
    // client has its answer (or its failure) the events that led to it are here.
    int Connections() const;
    std::vector<RecordedRequest> Requests() const;
    std::string Log() const;

private:
    ChildProcess process_;
    std::string logPath_;
    uint16_t port_ = 0;
    bool tls_ = false;
    bool running_ = false;
};

// Escapes text for a JSON string literal (without the quotes).
std::string JsonEscape(const std::string& text);

}  // namespace testsupport
