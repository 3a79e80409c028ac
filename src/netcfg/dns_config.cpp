#include "netcfg/dns_config.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace netcfg {

namespace {

constexpr const char* kBackupMagic = "zorvane resolv.conf backup 1";

using Snapshot = ResolvConfSnapshot;

// A backup of ours: nullopt when there is none, and with *unreadable set when one is there that is
// no regular file within the cap (a plain read of a FIFO would wait for ever, of /dev/zero never
// end).
std::optional<std::string> ReadBackupFile(const std::string& path, bool* unreadable) {
    *unreadable = false;
    if (std::optional<std::string> text = platform::ReadFile(path, kMaxDnsBackupBytes)) return text;
    struct stat st {};
    *unreadable = ::lstat(path.c_str(), &st) == 0;
    return std::nullopt;
}

// nullopt when the file is there but is no regular file within kMaxResolvConfBytes: what could not
// be backed up is not changed.
std::optional<Snapshot> TakeSnapshot(const std::string& path) {
    Snapshot snap;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return snap;
    if (S_ISLNK(st.st_mode)) {
        snap.kind = Snapshot::Kind::kSymlink;
        std::vector<char> buf(4096);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
        if (n > 0) snap.target.assign(buf.data(), size_t(n));
    } else {
        snap.kind = Snapshot::Kind::kFile;
        snap.mode = st.st_mode & 07777;
    }
    snap.uid = st.st_uid;
    snap.gid = st.st_gid;
    std::optional<std::string> bytes = platform::ReadFile(path, kMaxResolvConfBytes);
    // A link to nowhere has no content to keep; anything else that cannot be read stays as it is.
    if (!bytes && ::stat(path.c_str(), &st) == 0) return std::nullopt;
    snap.bytes = std::move(bytes).value_or("");
    return snap;
}

bool WriteFd(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string DirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh file beside path; its name in *tmp.
UniqueFd CreateBeside(const std::string& path, mode_t mode, std::string* tmp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        *tmp = DirOf(path) + "/.zorvane-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

// Rewrites the file in place: the way left when it cannot be renamed over (a bind-mounted file).
bool WriteInPlace(const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd && WriteFd(fd.get(), bytes) && ::fsync(fd.get()) == 0;
}

// Temporary file beside it, synced, renamed over it; a symlink at path is replaced, its target
// left alone.
bool WriteAtomically(const std::string& path, const std::string& bytes, mode_t mode, uid_t uid, gid_t gid) {
    std::string tmp;
    UniqueFd fd = CreateBeside(path, mode, &tmp);
    if (!fd) return false;
    bool ok = WriteFd(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0;
    if (ok && ::fchown(fd.get(), uid, gid) != 0 && errno != EPERM) ok = false;
    ok = ok && ::fsync(fd.get()) == 0;
    fd.reset();
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    const int err = errno;
    ::unlink(tmp.c_str());
    return ok && err == EBUSY && WriteInPlace(path, bytes);
}

bool Restore(const std::string& path, const Snapshot& snap) {
    switch (snap.kind) {
    case Snapshot::Kind::kMissing: return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    case Snapshot::Kind::kFile: return WriteAtomically(path, snap.bytes, snap.mode, snap.uid, snap.gid);
    case Snapshot::Kind::kSymlink: {
        std::string tmp;
        for (int attempt = 0; attempt < 100; attempt++) {
            tmp = DirOf(path) + "/.zorvane-" + std::to_string(::getpid()) + "-link" + std::to_string(attempt) + ".tmp";
            if (::symlink(snap.target.c_str(), tmp.c_str()) == 0) break;
            if (errno != EEXIST) return false;
        }
        ::lchown(tmp.c_str(), snap.uid, snap.gid);
        if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
        const int err = errno;
        ::unlink(tmp.c_str());
        // Bind-mounted: the link cannot come back, its content can.
        return err == EBUSY && WriteInPlace(path, snap.bytes);
    }
    }
    return false;
}

}  // namespace

std::string EncodeResolvConfBackup(const Snapshot& snap) {
    std::ostringstream out;
    out << kBackupMagic << "\n";
    out << "kind "
        << (snap.kind == Snapshot::Kind::kSymlink ? "symlink"
            : snap.kind == Snapshot::Kind::kFile  ? "file"
                                                  : "missing")
        << "\n";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(snap.mode));
    out << "mode " << mode << "\n";
    out << "uid " << snap.uid << "\n";
    out << "gid " << snap.gid << "\n";
    out << "target " << snap.target << "\n";
    out << "size " << snap.bytes.size() << "\n\n";
    out << snap.bytes;
    return out.str();
}

std::optional<Snapshot> DecodeResolvConfBackup(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kBackupMagic) return std::nullopt;
    Snapshot snap;
    size_t size = std::string::npos;
    bool kind = false;
    while (std::getline(in, line) && !line.empty()) {
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "kind") {
            kind = true;
            if (value == "symlink") snap.kind = Snapshot::Kind::kSymlink;
            else if (value == "file") snap.kind = Snapshot::Kind::kFile;
            else if (value == "missing") snap.kind = Snapshot::Kind::kMissing;
            else return std::nullopt;
        } else if (key == "mode") {
            snap.mode = mode_t(std::strtoul(value.c_str(), nullptr, 8)) & 07777;
        } else if (key == "uid") {
            snap.uid = uid_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "gid") {
            snap.gid = gid_t(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "target") {
            snap.target = value;
        } else if (key == "size") {
            size = std::strtoul(value.c_str(), nullptr, 10);
        }
    }
    const std::streamoff at = in.tellg();
    if (!kind || size == std::string::npos || at < 0 || text.size() - size_t(at) != size) return std::nullopt;
    snap.bytes = text.substr(size_t(at));
    if (snap.kind == Snapshot::Kind::kSymlink && snap.target.empty()) return std::nullopt;
    return snap;
}

namespace {

// nullopt with *unreadable set for a backup that is there but cannot be read back.
std::optional<Snapshot> LoadBackup(const std::string& path, bool* unreadable) {
    const std::optional<std::string> text = ReadBackupFile(path, unreadable);
    if (!text) return std::nullopt;
    std::optional<Snapshot> snap = DecodeResolvConfBackup(*text);
    *unreadable = !snap;
    return snap;
}

bool SaveBackup(const std::string& path, const Snapshot& snap) {
    ::mkdir(DirOf(path).c_str(), 0700);
    return WriteAtomically(path, EncodeResolvConfBackup(snap), 0600, ::getuid(), ::getgid());
}

bool IsNameserverLine(const std::string& line, std::string* address) {
    std::istringstream in(line);
    std::string word, value;
    if (!(in >> word) || word != "nameserver" || !(in >> value)) return false;
    if (address) *address = value;
    return true;
}

}  // namespace

std::vector<std::string> ParseNameservers(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line, address;
    while (std::getline(in, line)) {
        if (IsNameserverLine(line, &address)) out.push_back(address);
    }
    return out;
}

std::string RenderResolvConf(const std::string& original, const std::vector<std::string>& servers) {
    std::string ours = "# Set by Zorvane while connected; the original comes back on disconnect.\n";
    for (size_t i = 0; i < servers.size() && i < kMaxResolvConfServers; i++) ours += "nameserver " + servers[i] + "\n";
    std::string out;
    bool placed = false;
    size_t pos = 0;
    while (pos < original.size()) {
        size_t end = original.find('\n', pos);
        const size_t next = end == std::string::npos ? original.size() : end + 1;
        const std::string line = original.substr(pos, (end == std::string::npos ? original.size() : end) - pos);
        if (IsNameserverLine(line, nullptr)) {
            if (!placed) out += ours;
            placed = true;
        } else {
            out += line + "\n";
        }
        pos = next;
    }
    if (!placed) out += ours;
    return out;
}

namespace {

constexpr const char* kLinksMagic = "zorvane resolved links 1";

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

const std::vector<std::string>& ResolvedLinkSettings() {
    static const std::vector<std::string> settings = {"dns",  "domain", "default-route", "llmnr",
                                                      "mdns", "dnssec", "dnsovertls",    "nta"};
    return settings;
}

std::string RenderResolvedLinks(const std::vector<ResolvedLinkRecord>& records) {
    std::string out = std::string(kLinksMagic) + "\n";
    for (const ResolvedLinkRecord& r : records) {
        out += "link " + r.link + "\n";
        for (const auto& [setting, words] : r.settings) {
            out += setting;
            for (const std::string& word : words) out += " " + word;
            out += "\n";
        }
    }
    return out;
}

std::optional<std::vector<ResolvedLinkRecord>> ParseResolvedLinks(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kLinksMagic) return std::nullopt;
    const std::vector<std::string>& known = ResolvedLinkSettings();
    std::vector<ResolvedLinkRecord> records;
    while (std::getline(in, line)) {
        std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        if (words[0] == "link") {
            if (words.size() != 2) return std::nullopt;
            records.push_back({words[1], {}});
            continue;
        }
        if (records.empty() || std::find(known.begin(), known.end(), words[0]) == known.end()) return std::nullopt;
        const std::string setting = words[0];
        words.erase(words.begin());
        records.back().settings[setting] = std::move(words);
    }
    return records;
}

std::vector<std::string> ParseResolvectlLinkLine(const std::string& output) {
    // "Link 2 (eth0): 192.0.2.1 192.0.2.2"
    const size_t colon = output.find("):");
    if (colon == std::string::npos) return {};
    const size_t end = output.find('\n', colon);
    return Words(output.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2));
}

namespace {
std::atomic<DnsConfig*> g_testInstance{nullptr};
}  // namespace

DnsConfig& DnsConfig::Instance() {
    if (DnsConfig* test = g_testInstance.load()) return *test;
    static DnsConfig instance([] {
        Options options;
        options.backend = DetectBackend();
        return options;
    }());
    return instance;
}

DnsConfig* DnsConfig::SetInstanceForTest(DnsConfig* config) {
    return g_testInstance.exchange(config);
}

DnsConfig::Backend DnsConfig::DetectBackend() {
    struct stat st {};
    return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 ? Backend::kResolved : Backend::kResolvConf;
}

DnsConfig::DnsConfig(Options options) : options_(std::move(options)) {
}

std::string DnsConfig::BackupPath() const {
    if (!options_.backupPath.empty()) return options_.backupPath;
    return WideToUtf8(GetAppDir()) + "/config/resolv.conf.backup";
}

bool DnsConfig::Resolvectl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {options_.resolvectl};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions run;
    run.timeoutMs = 15000;
    run.captureOutput = output != nullptr;
    platform::RunResult result;
    const int status = platform::RunProgram(argv, run, &result);
    if (output) *output = result.output;
    return status == 0;
}

std::vector<std::string> DnsConfig::SystemServers(const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(mutex_);
    return SystemServersLocked(interfaceName);
}

std::vector<std::string> DnsConfig::SystemServersLocked(const std::string& interfaceName) {
    if (options_.backend == Backend::kResolvConf) {
        bool unreadable = false;
        if (auto backup = LoadBackup(BackupPath(), &unreadable)) return ParseNameservers(backup->bytes);
        return ParseNameservers(platform::ReadFile(options_.resolvConfPath, kMaxResolvConfBytes).value_or(""));
    }
    if (interfaceName.empty()) return {};
    std::vector<std::string> words;
    if (auto record = FindLinkRecord(interfaceName)) {
        words = record->settings["dns"];
    } else if (auto now = ReadLinkSetting("dns", interfaceName)) {
        words = *now;
    }
    std::vector<std::string> servers;
    for (const std::string& word : words)
        if (IsValidIPv4A(word.c_str())) servers.push_back(word);
    return servers;
}

std::vector<std::string> DnsConfig::DhcpServers(const std::string& interfaceName, bool isTun) {
    if (isTun) return {};
    return SystemServersLocked(interfaceName);
}

bool DnsConfig::SetPrimary(const std::string& interfaceName, bool isTun, const std::string& server) {
    return PutServer(interfaceName, isTun, server, true);
}

bool DnsConfig::AddSecondary(const std::string& interfaceName, bool isTun, const std::string& server) {
    return PutServer(interfaceName, isTun, server, false);
}

bool DnsConfig::PutServer(const std::string& interfaceName, bool isTun, const std::string& server, bool only) {
    if (interfaceName.empty() || !IsValidIPv4A(server.c_str())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = links_[interfaceName];
    st.isTun = isTun;
    std::vector<std::string> list;
    if (!only) {
        list = st.servers ? *st.servers : DhcpServers(interfaceName, isTun);
        std::erase(list, server);
    }
    // Second where there is a first; alone, it is the first.
    list.insert(list.begin() + std::min<size_t>(1, list.size()), server);
    st.servers = list;
    return Apply(interfaceName);
}

bool DnsConfig::SetDhcp(const std::string& interfaceName, bool isTun) {
    if (interfaceName.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    State& st = links_[interfaceName];
    st.isTun = isTun;
    st.servers.reset();
    return Apply(interfaceName);
}

bool DnsConfig::SetPreferredTun(const std::string& interfaceName) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string old = preferredTun_;
    if (old == interfaceName) return options_.backend == Backend::kResolved || ApplyResolvConf();
    preferredTun_ = interfaceName;
    if (!interfaceName.empty()) links_[interfaceName].isTun = true;
    if (options_.backend == Backend::kResolvConf) return ApplyResolvConf();
    bool ok = true;
    if (!old.empty()) ok = ApplyResolved(old) && ok;
    if (!interfaceName.empty()) ok = ApplyResolved(interfaceName) && ok;
    return ok;
}

bool DnsConfig::Apply(const std::string& changed) {
    return options_.backend == Backend::kResolvConf ? ApplyResolvConf() : ApplyResolved(changed);
}

std::string DnsConfig::TakeUnreadableFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(unreadable_, std::string());
}

bool DnsConfig::Unreadable(const std::string& path) {
    if (unreadable_.find(path) == std::string::npos) unreadable_ += (unreadable_.empty() ? "" : ", ") + path;
    return false;
}

bool DnsConfig::ApplyResolvConf() {
    const std::string backupPath = BackupPath();
    bool unreadable = false;
    std::optional<Snapshot> backup = LoadBackup(backupPath, &unreadable);
    // The file as it is now may well be a crashed run's: it is no original while a backup is there.
    if (unreadable) return Unreadable(backupPath);
    const std::optional<Snapshot> original = backup ? backup : TakeSnapshot(options_.resolvConfPath);
    if (!original) return Unreadable(options_.resolvConfPath);
    const std::vector<std::string> originalServers = ParseNameservers(original->bytes);

    std::optional<std::vector<std::string>> effective;
    auto tun = links_.find(preferredTun_);
    if (!preferredTun_.empty() && tun != links_.end() && tun->second.servers && !tun->second.servers->empty()) {
        effective = tun->second.servers;
    } else {
        for (const auto& [name, st] : links_) {
            if (!st.isTun && st.servers) {
                effective = st.servers;
                break;
            }
        }
    }
    // While a TUN device carries the default route the list is the connect's choice, written as
    // it is even when the original names the same servers (beside others, or in another order).
    // Without one, the local connection's list of the original's servers alone, in whatever order
    // or number, is its own given back: the original itself stays or comes back, with its own
    // order, repeats and fourth server.
    const auto originals = [&](const std::string& server) {
        return std::find(originalServers.begin(), originalServers.end(), server) != originalServers.end();
    };
    if (!effective || (preferredTun_.empty() && std::all_of(effective->begin(), effective->end(), originals))) {
        if (!backup) return true;
        if (!Restore(options_.resolvConfPath, *backup)) return false;
        return ::unlink(backupPath.c_str()) == 0;
    }
    if (!backup && !SaveBackup(backupPath, *original)) return false;
    const mode_t mode = original->kind == Snapshot::Kind::kFile ? original->mode : 0644;
    return WriteAtomically(options_.resolvConfPath, RenderResolvConf(original->bytes, *effective), mode, original->uid,
                           original->gid);
}

bool DnsConfig::ApplyResolved(const std::string& interfaceName) {
    if (interfaceName.empty()) return true;
    State& st = links_[interfaceName];
    const bool preferred = interfaceName == preferredTun_;
    // The system's own list is the system's: the link goes back as it was.
    if (st.servers && !st.isTun && *st.servers == SystemServersLocked(interfaceName)) st.servers.reset();
    if (!st.servers && !preferred) return GiveLinkBack(interfaceName);
    if (!RecordLink(interfaceName)) return false;
    std::vector<std::string> args = {"dns", interfaceName};
    const std::vector<std::string> servers = st.servers ? *st.servers : DhcpServers(interfaceName, st.isTun);
    if (servers.empty()) args.push_back("");
    args.insert(args.end(), servers.begin(), servers.end());
    bool ok = Resolvectl(args);
    if (st.isTun) {
        // The device takes every name only with servers of its own to ask.
        const bool takesDns = preferred && !servers.empty();
        ok = Resolvectl({"domain", interfaceName, takesDns ? "~." : ""}) && ok;
        ok = Resolvectl({"default-route", interfaceName, takesDns ? "yes" : "no"}) && ok;
    }
    return ok;
}

std::string DnsConfig::LinksPath() const {
    if (!options_.linksPath.empty()) return options_.linksPath;
    return DirOf(BackupPath()) + "/resolved-links.backup";
}

std::vector<ResolvedLinkRecord> DnsConfig::LoadLinkRecords(bool* damaged) {
    bool unreadable = false;
    const std::optional<std::string> text = ReadBackupFile(LinksPath(), &unreadable);
    std::optional<std::vector<ResolvedLinkRecord>> records = text ? ParseResolvedLinks(*text) : std::nullopt;
    if (damaged) *damaged = unreadable || (text && !records);
    return records ? std::move(*records) : std::vector<ResolvedLinkRecord>();
}

bool DnsConfig::SaveLinkRecords(const std::vector<ResolvedLinkRecord>& records) {
    const std::string path = LinksPath();
    if (records.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    ::mkdir(DirOf(path).c_str(), 0700);
    return WriteAtomically(path, RenderResolvedLinks(records), 0600, ::getuid(), ::getgid());
}

std::optional<ResolvedLinkRecord> DnsConfig::FindLinkRecord(const std::string& link) {
    for (ResolvedLinkRecord& r : LoadLinkRecords())
        if (r.link == link) return std::move(r);
    return std::nullopt;
}

std::optional<std::vector<std::string>> DnsConfig::ReadLinkSetting(const std::string& setting,
                                                                   const std::string& link) {
    std::string output;
    if (!Resolvectl({setting, link}, &output)) return std::nullopt;
    return ParseResolvectlLinkLine(output);
}

// Before the first change of a link: what it has now, every setting a revert would reset.
bool DnsConfig::RecordLink(const std::string& link) {
    bool damaged = false;
    std::vector<ResolvedLinkRecord> records = LoadLinkRecords(&damaged);
    // A record file that cannot be read is left for a person to look at: nothing is changed.
    if (damaged) return Unreadable(LinksPath());
    for (const ResolvedLinkRecord& r : records)
        if (r.link == link) return true;
    ResolvedLinkRecord record{link, {}};
    for (const std::string& setting : ResolvedLinkSettings()) {
        auto words = ReadLinkSetting(setting, link);
        if (!words) return false;
        record.settings[setting] = *words;
    }
    records.push_back(std::move(record));
    return SaveLinkRecords(records);
}

// The link as it was before our first change, and its record gone; nothing to do without one.
bool DnsConfig::GiveLinkBack(const std::string& link) {
    bool damaged = false;
    std::vector<ResolvedLinkRecord> records = LoadLinkRecords(&damaged);
    if (damaged) return Unreadable(LinksPath());
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.link == link; });
    if (it == records.end()) return true;
    if (!PutBack(*it)) return false;
    records.erase(it);
    return SaveLinkRecords(records);
}

bool DnsConfig::PutBack(const ResolvedLinkRecord& record) {
    // The revert brings back what the network's own configuration gives the link; what came from
    // elsewhere (another program through the bus) is set again, setting by setting.  A link that
    // is gone has nothing left to put back.
    if (!Resolvectl({"revert", record.link})) return ::if_nametoindex(record.link.c_str()) == 0;
    bool ok = true;
    for (const std::string& setting : ResolvedLinkSettings()) {
        const auto saved = record.settings.find(setting);
        if (saved == record.settings.end()) continue;
        const auto now = ReadLinkSetting(setting, record.link);
        if (now && *now == saved->second) continue;
        std::vector<std::string> args = {setting, record.link};
        if (saved->second.empty()) args.push_back("");
        args.insert(args.end(), saved->second.begin(), saved->second.end());
        ok = Resolvectl(args) && ok;
    }
    return ok;
}

bool DnsConfig::Flush() {
    if (options_.backend == Backend::kResolvConf) return true;
    return Resolvectl({"flush-caches"});
}

bool DnsConfig::RestoreLeftover() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = true;
    const std::string backupPath = BackupPath();
    bool unreadable = false;
    const std::optional<Snapshot> backup = LoadBackup(backupPath, &unreadable);
    // A backup that cannot be read would be restored wrongly: it stays for a person to look at.
    if (unreadable) ok = Unreadable(backupPath);
    else if (backup && (!Restore(options_.resolvConfPath, *backup) || ::unlink(backupPath.c_str()) != 0)) ok = false;
    bool damaged = false;
    std::vector<ResolvedLinkRecord> records = LoadLinkRecords(&damaged);
    if (damaged) return Unreadable(LinksPath());
    std::vector<ResolvedLinkRecord> kept;
    for (ResolvedLinkRecord& record : records) {
        // Kept when it could not be put back, so the next start tries again.
        if (!PutBack(record)) kept.push_back(std::move(record));
    }
    if (!records.empty()) ok = SaveLinkRecords(kept) && ok;
    return ok && kept.empty();
}

}  // namespace netcfg
