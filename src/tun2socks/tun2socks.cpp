// The engine's outer shell: options, start-up order, the engine thread, teardown and quit paths.
#include "tun2socks/tun2socks.h"

#include "base/BLog.h"
#include "platform/thread_start.h"
#include "system/BTime.h"
#include "tun2socks/testing.h"
#include "tun2socks/tun2socks_internal.h"

#include "lwip/priv/tcp_priv.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

namespace {

const char kProgramName[] = "tun2socks";
const char kProgramVersion[] = "1.999.130";
const char kBanner[] = "Zorvane";

// The engine thread's nice value.  One thread carries every routed flow, so on a busy desktop it
// has to win the CPU over the many threads that each serve one task (a build, the service's
// per-stream relays); nice -2, this platform's "highest", gains it too little to keep up.
constexpr int kEngineThreadNice = -10;

std::atomic<int> g_running{0};
std::atomic<int> g_started{0};
// Guards the reactor's lifetime against tun2socks_stop from other threads, and the log's teardown
// against the starting thread's last line.
std::mutex g_lifecycle_mutex;
bool g_reactor_alive = false;
BLog_output_func g_log_output = nullptr;
// A packet descriptor the next start takes as its device (tun2socks_set_device_fd_for_test).
std::atomic<int> g_device_fd_for_test{-1};
int g_device_mtu_for_test = 0;

void SleepMs(int ms) {
    struct timespec ts {
        ms / 1000, long(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0) {
    }
}

char* CopyText(const char* s) {
    if (!s) return nullptr;
    const size_t n = std::strlen(s) + 1;
    char* c = static_cast<char*>(std::malloc(n));
    if (!c) std::abort();  // a few bytes at start-up: nothing sensible to do without them
    std::memcpy(c, s, n);
    return c;
}

void print_help(const char* name) {
    std::printf(
        "Usage:\n"
        "    %s\n"
        "        [--help]\n"
        "        [--version]\n"
        "        [--logger <stdout>]\n"
        "        [--loglevel <0-5/none/error/warning/notice/info/debug>]\n"
        "        [--channel-loglevel <channel-name> <0-5/none/error/warning/notice/info/debug>] ...\n"
        "        [--tundev <name>]\n"
        "        --netif-ipaddr <ipaddr>\n"
        "        --netif-netmask <ipnetmask>\n"
        "        --socks-server-addr <addr>\n"
        "        [--netif-ip6addr <addr>]\n"
        "        [--username <username>]\n"
        "        [--password <password>]\n"
        "        [--password-file <file>]\n"
        "        [--append-source-to-username]\n"
        "        [--udpgw-remote-server-addr <addr>]\n"
        "        [--udpgw-max-connections <number>]\n"
        "        [--udpgw-connection-buffer-size <number>]\n"
        "        [--udpgw-transparent-dns]\n"
        "Address format is a.b.c.d:port (IPv4) or [addr]:port (IPv6).\n",
        name);
    std::fflush(stdout);
}

void free_arguments(void) {
    engine_options& o = g_engine.options;
    char** texts[] = {&o.tundev,   &o.netif_ipaddr, &o.netif_netmask, &o.netif_ip6addr,           &o.socks_server_addr,
                      &o.username, &o.password,     &o.password_file, &o.udpgw_remote_server_addr};
    for (char** t : texts) {
        std::free(*t);
        *t = nullptr;
    }
}

int store_arguments(const char* tundev, const char* netif_ipaddr, const char* netif_netmask,
                    const char* socks_server_addr, const char* username, const char* password,
                    const char* udpgw_remote_server_addr, int udpgw_transparent_dns) {
    engine_options& o = g_engine.options;
    o.help = 0;
    o.loglevel = BLOG_INFO;
    for (int& l : o.loglevels) l = -1;
    o.tundev = CopyText(tundev);
    o.netif_ipaddr = CopyText(netif_ipaddr);
    o.netif_netmask = CopyText(netif_netmask);
    o.netif_ip6addr = nullptr;
    o.socks_server_addr = CopyText(socks_server_addr);
    o.username = CopyText(username);
    o.password = CopyText(password);
    o.password_file = nullptr;
    o.append_source_to_username = 0;
    o.udpgw_remote_server_addr = CopyText(udpgw_remote_server_addr);
    o.udpgw_connection_buffer_size = 8;
    o.udpgw_transparent_dns = udpgw_transparent_dns;

    if (!o.netif_ipaddr) {
        std::fprintf(stderr, "--netif-ipaddr is required\n");
        return 0;
    }
    if (!o.netif_netmask) {
        std::fprintf(stderr, "--netif-netmask is required\n");
        return 0;
    }
    if (!o.socks_server_addr) {
        std::fprintf(stderr, "--socks-server-addr is required\n");
        return 0;
    }
    if (o.username) {
        if (!o.password && !o.password_file) {
            std::fprintf(stderr, "username given but password not given\n");
            return 0;
        }
        if (o.password && o.password_file) {
            std::fprintf(stderr, "--password and --password-file cannot both be given\n");
            return 0;
        }
    }
    return 1;
}

// The whole file into a heap buffer (starting at 128 bytes, doubled while full), terminated.
int read_password_file(const char* path, char** out, size_t* out_len) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    size_t cap = 128;
    size_t len = 0;
    char* buf = static_cast<char*>(std::malloc(cap));
    while (buf) {
        len += std::fread(buf + len, 1, cap - len, f);
        if (len < cap) break;
        char* bigger = (cap <= SIZE_MAX / 2) ? static_cast<char*>(std::realloc(buf, cap * 2)) : nullptr;
        if (!bigger) {
            std::free(buf);
            buf = nullptr;
            break;
        }
        buf = bigger;
        cap *= 2;
    }
    const bool failed = !buf || std::ferror(f);
    std::fclose(f);
    if (failed) {
        std::free(buf);
        return 0;
    }
    buf[len] = '\0';  // len < cap here
    *out = buf;
    *out_len = len;
    return 1;
}

// An option that must hold an IPv4 address; `what` names it in the failure.
int process_ipv4_argument(const char* name, const char* what, const char* value, BIPAddr* out) {
    if (!BIPAddr_Resolve(value, out)) {
        BLog(BLOG_ERROR, "[%s] %s: BIPAddr_Resolve failed", name, what);
        return 0;
    }
    if (out->type != BADDR_TYPE_IPV4) {
        BLog(BLOG_ERROR, "[%s] %s: must be an IPv4 address", name, what);
        return 0;
    }
    return 1;
}

int process_arguments(void) {
    tun2socks_engine& e = g_engine;
    engine_options& o = e.options;
    const char* name = "process_arguments";

    if (!process_ipv4_argument(name, "netif ipaddr", o.netif_ipaddr, &e.netif_ipaddr)) return 0;
    if (!process_ipv4_argument(name, "netif netmask", o.netif_netmask, &e.netif_netmask)) return 0;
    e.have_netif_ip6addr = 0;
    if (o.netif_ip6addr) {
        if (inet_pton(AF_INET6, o.netif_ip6addr, e.netif_ip6addr) != 1) {
            BLog(BLOG_ERROR, "[%s] netif ip6addr: incorrect", name);
            return 0;
        }
        e.have_netif_ip6addr = 1;
    }
    if (!BAddr_Parse2(o.socks_server_addr, &e.socks_server_addr)) {
        BLog(BLOG_ERROR, "[%s] socks server addr: BAddr_Parse2 failed", name);
        return 0;
    }

    e.socks_num_auth_info = 0;
    e.socks_auth_info[e.socks_num_auth_info++] = BSocksClient_auth_none();
    if (o.username) {
        const char* password;
        size_t password_len;
        if (o.password) {
            password = o.password;
            password_len = std::strlen(o.password);
        } else {
            if (!read_password_file(o.password_file, &e.password_file_contents, &password_len)) {
                BLog(BLOG_ERROR, "[%s] failed to read password file", name);
                return 0;
            }
            password = e.password_file_contents;
        }
        e.socks_auth_info[e.socks_num_auth_info++] =
            BSocksClient_auth_password(o.username, std::strlen(o.username), password, password_len);
    }

    e.udpgw_remote_server_addr = BAddr();
    if (o.udpgw_remote_server_addr) {
        if (!BAddr_Parse2(o.udpgw_remote_server_addr, &e.udpgw_remote_server_addr)) {
            BLog(BLOG_ERROR, "[%s] remote udpgw server addr: BAddr_Parse2 failed", name);
            return 0;
        }
    }
    return 1;
}

void device_error_handler(void* unused) {
    BLog(BLOG_ERROR, "[%s] device error", "device_error_handler");
    terminate();
}

// The steps of a start in the order they were done; Undo releases the done ones in reverse.
struct StartProgress {
    bool log = false;
    bool arguments = false;
    bool reactor = false;
    bool device = false;
    bool read_interface = false;
    bool read_buffer = false;
    bool init_job = false;
    bool udpgw = false;
    bool write_buf = false;
    bool timer = false;
};

void Undo(const StartProgress& s) {
    tun2socks_engine& e = g_engine;
    if (s.timer) BReactor_StopTimer(&e.ss, &e.tcp_timer);
    if (s.write_buf) {
        std::free(e.device_write_buf);
        e.device_write_buf = nullptr;
    }
    if (s.init_job) BJob_Free(&e.lwip_init_job);
    if (s.udpgw) udp_path_free();
    if (s.read_buffer) SinglePacketBuffer_Free(&e.device_read_buffer);
    if (s.read_interface) FlowIface_Free(&e.device_read_interface);
    if (s.device) BTap_Free(&e.device);
    if (s.reactor) {
        {
            std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
            g_reactor_alive = false;
        }
        BReactor_Free(&e.ss);
    }
    std::free(e.password_file_contents);
    e.password_file_contents = nullptr;
    if (s.log) {
        BLog(BLOG_NOTICE, "exiting");
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        BLog_GlobalFree();
    }
    if (s.arguments) free_arguments();
}

void* tun2socks_thread_proc(void* unused) {
    tun2socks_engine& e = g_engine;
    g_started = 1;
    // Best effort: without the privilege the engine runs at the process's own priority.
    platform::SetCurrentThreadNice(kEngineThreadNice);

    BReactor_Run(&e.ss);

    // Teardown, in order: clients, listeners and the stack's interface, then the modules.
    tcp_relay_free_all_clients();
    stack_teardown();
    StartProgress all;
    all.log = all.arguments = all.reactor = all.device = all.read_interface = all.read_buffer = all.init_job =
        all.write_buf = all.timer = true;
    all.udpgw = g_engine.have_udpgw_client != 0;
    Undo(all);
    g_running = 0;
    return nullptr;
}

}  // namespace

tun2socks_engine g_engine;

SyncMark::SyncMark(BReactor* reactor) {
    BJob_Init(
        &job, reactor, [](void*) {}, nullptr);
    BJob_Set(&job);
}

void SyncMark::Commit() {
    BReactor_RunJobsUntil(job.reactor, &job);
}

SyncMark::~SyncMark() {
    BJob_Free(&job);
}

void tun2socks_set_log_output(BLog_output_func output) {
    g_log_output = output;
}

void terminate(void) {
    BLog(BLOG_NOTICE, "[%s] tearing down", "terminate");
    g_engine.quitting = 1;
    BReactor_Quit(&g_engine.ss, 1);
}

int tun2socks_start(const char* tundev, const char* netif_ipaddr, const char* netif_netmask,
                    const char* socks_server_addr, const char* username, const char* password,
                    const char* udpgw_remote_server_addr, int udpgw_transparent_dns) {
    tun2socks_engine& e = g_engine;
    const char* name = "tun2socks_start";
    if (g_running) return 1;

    StartProgress s;
    BLog_GlobalInit();
    BLog_SetOutput(g_log_output, nullptr);
    s.log = true;

    s.arguments = true;
    if (!store_arguments(tundev, netif_ipaddr, netif_netmask, socks_server_addr, username, password,
                         udpgw_remote_server_addr, udpgw_transparent_dns)) {
        BLog(BLOG_INFO, "[%s] Failed to parse arguments", name);
        print_help(kProgramName);
        Undo(s);
        return 0;
    }
    BLog(BLOG_INFO, "[%s] %s %s", "print_version", kProgramName, kProgramVersion);
    if (e.options.help) {
        print_help(kProgramName);
        Undo(s);
        return 0;
    }
    for (int i = 0; i < BLOG_NUM_CHANNELS; i++) {
        if (e.options.loglevels[i] >= 0) BLog_SetChannelLoglevel(i, e.options.loglevels[i]);
        else if (e.options.loglevel >= 0) BLog_SetChannelLoglevel(i, e.options.loglevel);
    }
    BLog(BLOG_NOTICE, "[%s] initializing %s %s %s", name, kBanner, kProgramName, kProgramVersion);

    auto fail = [&](const char* message) {
        BLog(BLOG_ERROR, "[%s] %s", name, message);
        Undo(s);
        return 1;
    };

    e.password_file_contents = nullptr;
    if (!process_arguments()) return fail("Failed to process arguments");
    if (!BNetwork_GlobalInit()) return fail("BNetwork_GlobalInit failed");

    // The stack's lists are process-wide and keep whatever a previous run left in them.
    tcp_bound_pcbs = nullptr;
    tcp_listen_pcbs.listen_pcbs = nullptr;
    tcp_active_pcbs = nullptr;
    tcp_tw_pcbs = nullptr;
    BTime_Init();

    if (!BReactor_Init(&e.ss)) return fail("BReactor_Init failed");
    s.reactor = true;
    {
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        g_reactor_alive = true;
    }
    e.quitting = 0;

    // No signal handler here: the engine runs inside a program whose signals are its own, and the
    // program asks for the end with tun2socks_stop (engine-runner does so on SIGINT and SIGTERM).

    const int given_fd = g_device_fd_for_test.exchange(-1);
    const int device_ok =
        given_fd >= 0 ? BTap_InitFd(&e.device, &e.ss, given_fd, g_device_mtu_for_test, device_error_handler, nullptr)
                      : BTap_Init(&e.device, &e.ss, e.options.tundev, device_error_handler, nullptr);
    if (!device_ok) return fail("BTap_Init failed");
    s.device = true;
    const int mtu = BTap_GetMTU(&e.device);

    PacketSink_Init(&e.device_read_interface, mtu, device_read_handler_send, nullptr, &e.ss);
    s.read_interface = true;
    if (!SinglePacketBuffer_Init(&e.device_read_buffer, BTap_GetOutput(&e.device), &e.device_read_interface, &e.ss)) {
        return fail("SinglePacketBuffer_Init failed");
    }
    s.read_buffer = true;

    e.have_udpgw_client = 0;
    if (e.options.udpgw_remote_server_addr) {
        // Largest datagram payload: the device MTU less the IPv4 and UDP headers (IPv6 needs 20
        // more, which the IPv4 figure already leaves room for only when it is the smaller one).
        int udp_mtu = mtu - 28;
        if (e.have_netif_ip6addr && mtu - 48 > udp_mtu) udp_mtu = mtu - 48;
        if (udp_mtu < 0) udp_mtu = 0;
        if (udp_mtu > 65535 - TUN2SOCKS_UDPGW_MAX_HEADER) return fail("device MTU is too large for UDP");
        e.udp_mtu = udp_mtu;
        if (!udp_path_init()) return fail("SocksUdpGwClient_Init failed");
        s.udpgw = true;
    }

    e.stack_ready = 0;
    BJob_Init(&e.lwip_init_job, &e.ss, lwip_init_job_hadler, nullptr);
    BJob_Set(&e.lwip_init_job);
    s.init_job = true;

    e.device_write_buf = static_cast<uint8_t*>(std::malloc(mtu > 0 ? size_t(mtu) : 1));
    if (!e.device_write_buf) return fail("BAlloc failed");
    s.write_buf = true;

    BReactorTimer_Init(&e.tcp_timer, TCP_TMR_INTERVAL, tcp_timer_handler, nullptr);
    e.tcp_timer_mod2 = 0;
    BReactor_SetTimer(&e.ss, &e.tcp_timer);
    s.timer = true;

    e.listener = nullptr;
    e.listener_ip6 = nullptr;
    e.have_netif = 0;
    e.clients_first = e.clients_last = nullptr;
    e.num_clients = 0;
    BLog(BLOG_NOTICE, "entering event loop");

    g_running = 1;
    g_started = 0;
    pthread_t thread;
    if (platform::StartPthread(&thread, nullptr, tun2socks_thread_proc, nullptr) != 0) {
        BLog(BLOG_ERROR, "[%s] failed to create the engine thread", name);
        Undo(s);
        g_running = 0;
        return 1;
    }
    while (!g_started) SleepMs(1);
    // The stack comes up in the thread's first job; a failure there ends the engine at once.
    for (int waited = 0; waited < 1000 && g_running && !e.stack_ready; waited++) SleepMs(1);
    if (!g_running) pthread_join(thread, nullptr);
    else pthread_detach(thread);

    {
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        if (g_reactor_alive) BLog(BLOG_INFO, "[%s] module started %s", name, g_running ? "YES" : "NO");
    }
    return 1;
}

void tun2socks_stop(unsigned char wait) {
    {
        std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
        if (g_reactor_alive) BReactor_Quit(&g_engine.ss, 0);
    }
    if (wait) {
        while (g_running) SleepMs(1);
    }
}

unsigned char tun2socks_is_running(void) {
    return g_running ? 1 : 0;
}

void tun2socks_set_device_fd_for_test(int fd, int mtu) {
    g_device_mtu_for_test = mtu;
    const int previous = g_device_fd_for_test.exchange(fd);
    if (previous >= 0) ::close(previous);
}
