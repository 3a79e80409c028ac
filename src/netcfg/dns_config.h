// Per-interface DNS servers on Linux, through one of two back-ends:
//
// - systemd-resolved: `resolvectl dns/domain/default-route` on the links; the TUN device takes the
//   "~." routing domain and the default route for DNS while it carries the default route.  Before
//   the first change of a link, what the link had (its resolvectl settings) goes to
//   config/resolved-links.backup; giving the link back puts exactly that back (a revert, then what
//   the revert did not bring back), at disconnect and at the next start after a crash.  A revert
//   alone would drop the servers a network manager had set through the bus.
// - /etc/resolv.conf otherwise: the first change backs the file up (bytes, mode, owner and a
//   symlink's target) to config/resolv.conf.backup; the file then lists the TUN device's servers
//   while it has its gateway, else the local connection's (at most three are written).  While a
//   TUN device has the gateway that list is written as it stands, whatever the original names.
//   Without one, a local connection's list of none but the original's own servers, in any order
//   and with or without its repeats, is its own given back: nothing of ours is in effect, the
//   original comes back exactly (a symlink as a symlink) and the backup goes.  A backup found at
//   start-up (a crashed run) is restored.
//
// Both backups are read only as regular files within kMaxDnsBackupBytes.  One that is there but
// cannot be read back (damaged, a FIFO, a device, too large) is kept for a person to look at, and
// its back-end changes nothing while it is there (TakeUnreadableFile names it).  A resolv.conf that
// is no regular file (or link to one) within kMaxResolvConfBytes could not be backed up: it is not
// changed either.
//
// An interface's servers start as the ones the system gave it ("DHCP"); setting a primary server
// makes it the only one, a secondary goes to the second place.  A list equal to the system's own
// gives the interface back to the system.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace netcfg {

inline constexpr size_t kMaxResolvConfServers = 3;
// Largest backup file read back; resolv.conf itself is backed up only within half of it, so its
// backup always fits.
inline constexpr size_t kMaxDnsBackupBytes = size_t{1} << 20;
inline constexpr size_t kMaxResolvConfBytes = kMaxDnsBackupBytes / 2;

// The nameserver addresses of a resolv.conf text, in order.
std::vector<std::string> ParseNameservers(const std::string& text);
// The original text with its nameserver lines replaced by servers (at most three), placed where
// the first one was (or at the end); every other line is kept.
std::string RenderResolvConf(const std::string& original, const std::vector<std::string>& servers);

// What resolv.conf was before the first change, as config/resolv.conf.backup keeps it.
struct ResolvConfSnapshot {
    enum class Kind { kMissing, kFile, kSymlink } kind = Kind::kMissing;
    std::string bytes;   // the content (read through a symlink)
    mode_t mode = 0644;  // a file's permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::string target;  // a symlink's
    bool operator==(const ResolvConfSnapshot&) const = default;
};
// The backup file's text, and back; nullopt for a text that is not one.
std::string EncodeResolvConfBackup(const ResolvConfSnapshot& snapshot);
std::optional<ResolvConfSnapshot> DecodeResolvConfBackup(const std::string& text);

// What a link of systemd-resolved had before our first change: each resolvectl setting
// ("dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls", "nta") with the
// words resolvectl shows for it.
struct ResolvedLinkRecord {
    std::string link;
    std::map<std::string, std::vector<std::string>> settings;
    bool operator==(const ResolvedLinkRecord&) const = default;
};
// The settings in the order they are read and put back.
const std::vector<std::string>& ResolvedLinkSettings();
// The record file's text, and back; nullopt for a text that is not one.
std::string RenderResolvedLinks(const std::vector<ResolvedLinkRecord>& records);
std::optional<std::vector<ResolvedLinkRecord>> ParseResolvedLinks(const std::string& text);
// The words after "Link N (name):" of a resolvectl answer about one link.
std::vector<std::string> ParseResolvectlLinkLine(const std::string& output);

class DnsConfig {
public:
    enum class Backend { kResolved, kResolvConf };
    struct Options {
        Backend backend = Backend::kResolvConf;
        std::string resolvConfPath = "/etc/resolv.conf";
        std::string backupPath;  // config/resolv.conf.backup in the program folder when empty
        // config/resolved-links.backup beside the resolv.conf backup when empty.
        std::string linksPath;
        std::string resolvectl = "resolvectl";
    };

    // The process's instance: resolved when it runs, resolv.conf otherwise; or the one a test
    // put in place.
    static DnsConfig& Instance();
    // Puts an instance in place for Instance() (null: the process's own); returns the previous.
    static DnsConfig* SetInstanceForTest(DnsConfig* config);
    // Back-end chosen for this machine.
    static Backend DetectBackend();

    explicit DnsConfig(Options options);

    // isTun marks our TUN device.  False when the change could not be made.
    bool SetPrimary(const std::string& interfaceName, bool isTun, const std::string& server);
    bool AddSecondary(const std::string& interfaceName, bool isTun, const std::string& server);
    bool SetDhcp(const std::string& interfaceName, bool isTun);
    // The TUN device that carries the default route now, or "" for none.
    bool SetPreferredTun(const std::string& interfaceName);
    bool Flush();
    // Start-up: puts back what a crashed run left (resolv.conf from its backup, the links of
    // systemd-resolved from their records).
    bool RestoreLeftover();
    // The IPv4 servers the system gives the interface: the original resolv.conf's; for resolved the
    // link's as recorded before our first change, else as it has them now (asked afresh each time).
    std::vector<std::string> SystemServers(const std::string& interfaceName);
    // The file that stopped a change since the last call (a backup of ours, or resolv.conf itself
    // when it could not be backed up), "" for none.
    std::string TakeUnreadableFile();

    const Options& options() const { return options_; }

private:
    struct State {
        bool isTun = false;
        std::optional<std::vector<std::string>> servers;  // nullopt: the system's
    };

    // SetPrimary (only: the server alone) and AddSecondary; takes mutex_.
    bool PutServer(const std::string& interfaceName, bool isTun, const std::string& server, bool only);

    // The callers hold mutex_.
    std::vector<std::string> SystemServersLocked(const std::string& interfaceName);
    std::vector<std::string> DhcpServers(const std::string& interfaceName, bool isTun);
    bool Apply(const std::string& changed);
    bool ApplyResolvConf();
    // Notes a file that is there but cannot be read back; returns false.
    bool Unreadable(const std::string& path);
    bool ApplyResolved(const std::string& interfaceName);
    bool Resolvectl(const std::vector<std::string>& args, std::string* output = nullptr);
    std::string BackupPath() const;
    // systemd-resolved's links: their records, taken before the first change and put back.
    std::string LinksPath() const;
    std::vector<ResolvedLinkRecord> LoadLinkRecords(bool* damaged = nullptr);
    bool SaveLinkRecords(const std::vector<ResolvedLinkRecord>& records);
    std::optional<ResolvedLinkRecord> FindLinkRecord(const std::string& link);
    bool RecordLink(const std::string& link);
    bool GiveLinkBack(const std::string& link);
    bool PutBack(const ResolvedLinkRecord& record);
    std::optional<std::vector<std::string>> ReadLinkSetting(const std::string& setting, const std::string& link);

    Options options_;
    std::mutex mutex_;
    std::map<std::string, State> links_;
    std::string preferredTun_;
    std::string unreadable_;
};

}  // namespace netcfg
