#include "support/https_server.h"

#include <json/json.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "support/peers.h"

namespace testsupport {

namespace {

bool Openssl(const std::string& dir, std::vector<std::string> args) {
    static const std::string openssl = FindProgram("openssl");
    if (openssl.empty()) return false;
    args.insert(args.begin(), openssl);
    std::string output;
    return RunProgram(args, {}, dir, 30000, &output) == 0;
}

std::vector<Json::Value> ReadEvents(const std::string& path) {
    std::vector<Json::Value> events;
    std::istringstream lines(ReadWholeFile(path));
    std::string line;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(lines, line)) {
        Json::Value value;
        std::string errors;
        if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) events.push_back(value);
    }
    return events;
}

}  // namespace

bool MakeTestPki(const std::string& dir, TestPki& out) {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    if (!WriteWholeFile(dir + "/server.ext",
                        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")) {
        return false;
    }
    if (!Openssl(dir,
                 with(with({"req", "-x509"}, ec),
                      {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Zorvane Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) ||
        !Openssl(dir, with(with({"req", "-new"}, ec),
                           {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"})) ||
        !Openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "server.crt", "-days", "2", "-extfile", "server.ext"}) ||
        !Openssl(dir,
                 with(with({"req", "-x509"}, ec), {"-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj",
                                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}))) {
        return false;
    }
    out.caCert = dir + "/ca.crt";
    out.serverCert = dir + "/server.crt";
    out.serverKey = dir + "/server.key";
    out.selfSignedCert = dir + "/self.crt";
    out.selfSignedKey = dir + "/self.key";
    return true;
}

std::string RecordedRequest::Header(const std::string& name, bool* found) const {
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) {
            if (found) *found = true;
            return value;
        }
    }
    if (found) *found = false;
    return std::string();
}

bool ScriptedHttpServer::Start(const std::string& workDir, const std::string& script, const std::string& cert,
                               const std::string& key) {
    static int instance = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(instance++);
    const std::string scriptPath = workDir + "/http-script-" + tag + ".json";
    logPath_ = workDir + "/http-log-" + tag + ".jsonl";
    if (!WriteWholeFile(scriptPath, script) || !WriteWholeFile(logPath_, "")) return false;
    // Debian's own interpreter first: a version manager's shim on PATH adds a second to every start.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : FindProgram("python3");
    if (python.empty()) return false;
    std::vector<std::string> argv{python,  ZORVANE_TEST_SUPPORT_DIR "/https_server.py", "--script", scriptPath, "--log",
                                  logPath_};
    tls_ = !cert.empty();
    if (tls_) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    if (!process_.Start(argv)) return false;
    running_ = true;
    const auto line = process_.ReadLine(20000);
    if (!line || line->rfind("listening ", 0) != 0) {
        Stop();
        return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(line->substr(10)));
    return true;
}

void ScriptedHttpServer::Stop() {
    if (!running_) return;
    running_ = false;
    process_.Signal(SIGTERM);
    process_.Wait(5000);
}

std::string ScriptedHttpServer::Origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

int ScriptedHttpServer::Connections() const {
    int count = 0;
    for (const Json::Value& event : ReadEvents(logPath_))
        if (event["event"].asString() == "connection") ++count;
    return count;
}

std::vector<RecordedRequest> ScriptedHttpServer::Requests() const {
    std::vector<RecordedRequest> requests;
    for (const Json::Value& event : ReadEvents(logPath_)) {
        if (event["event"].asString() != "request") continue;
        RecordedRequest r;
        r.method = event["method"].asString();
        r.path = event["path"].asString();
        r.query = event["query"].asString();
        for (const Json::Value& h : event["headers"]) r.headers.emplace_back(h[0].asString(), h[1].asString());
        r.body = event["body"].asString();
        for (const std::string& name : event["form"].getMemberNames()) r.form[name] = event["form"][name].asString();
        requests.push_back(std::move(r));
    }
    return requests;
}

std::string ScriptedHttpServer::Log() const {
    return ReadWholeFile(logPath_);
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace testsupport
