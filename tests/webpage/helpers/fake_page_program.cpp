// Stands in for ostrel-page: records who it runs as, what it was given and what the main window
// sends, and sends the messages of a script.  Files beside the program: "script" (one message a
// line, sent at start) and "record" (written: uid, gid, groups, environment, open descriptors,
// arguments, then each message received, one a line).  Ends when the control socket closes.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    std::string dir(self, static_cast<size_t>(len));
    dir = dir.substr(0, dir.rfind('/'));
    // The descriptors first, before this program opens any of its own.
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
                fds += std::string(fds.empty() ? "" : " ") + e->d_name;
        }
        ::closedir(d);
    }
    std::ofstream record(dir + "/record.tmp");
    record << "fds " << fds << "\n";
    record << "uid " << ::getuid() << " " << ::geteuid() << "\n";
    record << "gid " << ::getgid() << " " << ::getegid() << "\n";
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    record << "groups";
    for (int i = 0; i < n; ++i) record << " " << groups[i];
    record << "\n";
    for (char** e = environ; *e; ++e) record << "env " << *e << "\n";
    for (int i = 1; i < argc; ++i) record << "arg " << argv[i] << "\n";
    record.close();
    ::rename((dir + "/record.tmp").c_str(), (dir + "/record").c_str());

    std::ifstream script(dir + "/script");
    std::string line;
    while (std::getline(script, line)) ::send(3, line.data(), line.size(), MSG_NOSIGNAL);
    std::ofstream received(dir + "/received", std::ios::app);
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(3, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received << std::string(buffer, static_cast<size_t>(got)) << std::endl;
    }
    return 0;
}
