// A client whose path is cut leaves by TCP keepalive, while an idle client that still answers stays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "process_probe.h"
#include "server_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

// Runs the command and waits for it; whether it exited with 0.
bool succeeds(std::vector<std::string> command) {
    return run(std::move(command)) == 0;
}

// The server's namespace, joined by a veth pair to each of two client namespaces of its
// own subnet. Every link is made inside the namespaces, so deleting them deletes the links.
class partitioned_network {
public:
    static constexpr const char* to_vanishing = "10.81.1.1";  // the server, from the vanishing client
    static constexpr const char* to_idle = "10.81.2.1";       // the server, from the idle client

    partitioned_network()
        : server_("partition-" + std::to_string(getpid()) + "-server"),
          vanishing_("partition-" + std::to_string(getpid()) + "-vanishing"),
          idle_("partition-" + std::to_string(getpid()) + "-idle") {
        for (const std::string* name : {&server_, &vanishing_, &idle_}) {
            if (!succeeds({"ip", "netns", "add", *name})) {
                failure_ = "cannot create network namespace " + *name + " (Debian: iproute2)";
                return;
            }
            created_.push_back(*name);
        }
        if (!succeeds({"ip", "-n", server_, "link", "set", "lo", "up"}) ||
            !link(vanishing_, "to-vanishing", "10.81.1") || !link(idle_, "to-idle", "10.81.2")) {
            failure_ = "cannot link the namespaces with veth pairs";
        } else if (!succeeds(
                       {"ip", "netns", "exec", vanishing_, "nft", "add", "table", "inet", "partition"})) {
            failure_ = "nft cannot add a table in a network namespace (Debian: nftables)";
        }
    }
    ~partitioned_network() {
        for (const std::string& name : created_) {
            EXPECT_TRUE(succeeds({"ip", "netns", "del", name})) << "network namespace " << name << " is left";
        }
    }
    partitioned_network(const partitioned_network&) = delete;
    partitioned_network& operator=(const partitioned_network&) = delete;

    // Empty once everything is made.
    const std::string& failure() const { return failure_; }
    const std::string& server() const { return server_; }
    const std::string& vanishing() const { return vanishing_; }
    const std::string& idle() const { return idle_; }

    // Drops everything the vanishing client's namespace receives or sends, its FIN included.
    bool cut_off_vanishing() const {
        const std::string drop_all =
            "add chain inet partition input { type filter hook input priority 0 ; policy drop ; } ; "
            "add chain inet partition output { type filter hook output priority 0 ; policy drop ; }";
        return succeeds({"ip", "netns", "exec", vanishing_, "nft", drop_all});
    }

private:
    // The server's end is name, at subnet.1; the client's is eth0, at subnet.2.
    bool link(const std::string& client, const std::string& name, const std::string& subnet) const {
        return succeeds({"ip", "-n", server_, "link", "add", "name", name, "type", "veth", "peer", "name",
                         "eth0", "netns", client}) &&
               succeeds({"ip", "-n", server_, "addr", "add", subnet + ".1/24", "dev", name}) &&
               succeeds({"ip", "-n", server_, "link", "set", name, "up"}) &&
               succeeds({"ip", "-n", client, "addr", "add", subnet + ".2/24", "dev", "eth0"}) &&
               succeeds({"ip", "-n", client, "link", "set", "eth0", "up"});
    }

    std::string server_;
    std::string vanishing_;
    std::string idle_;
    std::vector<std::string> created_;
    std::string failure_;
};

// A client connected to port 8001 of server_host from a namespace of its own. Its socket
// is made on a thread that entered the namespace: a socket stays in the namespace it was
// made in, and entering one changes only the calling thread's.
class namespaced_client {
public:
    namespaced_client(const std::string& name, const char* server_host) {
        const int ns = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            throw std::runtime_error("open (namespace " + name + "): " + error_text(errno));
        }
        std::string failed;
        std::jthread([&] { failed = connect_from(ns, server_host); }).join();
        if (::close(ns) != 0 && failed.empty()) {
            failed = "close (namespace): " + error_text(errno);
        }
        if (!failed.empty()) {
            close();
            throw std::runtime_error(failed + " in " + name);
        }
    }
    ~namespaced_client() { close(); }
    namespaced_client(const namespaced_client&) = delete;
    namespaced_client& operator=(const namespaced_client&) = delete;

    // "HOST:PORT", as the server names the client.
    const std::string& address() const { return address_; }
    bool send(std::string_view bytes) const { return send_all(fd_, bytes); }
    bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

private:
    // On the thread that enters the namespace, whose errno tells why a call failed: what
    // failed, or empty.
    std::string connect_from(int ns, const char* server_host) {
        const auto failed = [](const char* call) { return std::string(call) + ": " + error_text(errno); };
        if (setns(ns, CLONE_NEWNET) != 0) {
            return failed("setns");
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return failed("socket");
        }
        sockaddr_in server = port_8001_at(INADDR_ANY);
        if (inet_pton(AF_INET, server_host, &server.sin_addr) != 1) {
            return std::string("not an address: ") + server_host;
        }
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            return failed("connect");
        }
        sockaddr_in local{};
        socklen_t size = sizeof local;
        char host[INET_ADDRSTRLEN];
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            inet_ntop(AF_INET, &local.sin_addr, host, sizeof host) == nullptr) {
            return failed("getsockname");
        }
        address_ = std::string(host) + ":" + std::to_string(ntohs(local.sin_port));
        return "";
    }

    int fd_ = -1;
    std::string address_;
};

// Keepalive probes after 60 s of silence, 10 s apart, 5 of them: a client whose path is
// cut, and whose FIN never arrives, leaves about 110 s after its last packet.
TEST(Partition, AVanishedClientLeavesByKeepaliveAndAnIdleOneStays) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces, veth pairs and nft rules";
    }
    const partitioned_network network;
    if (!network.failure().empty()) {
        GTEST_SKIP() << network.failure();
    }
    server_process server({"ip", "netns", "exec", network.server()});
    ASSERT_TRUE(server.wait_until_listening()) << server.errors();

    // The idle client speaks first: had its probes gone unanswered, it would leave first.
    namespaced_client idle(network.idle(), partitioned_network::to_idle);
    ASSERT_TRUE(idle.send("idle from now on"));
    ASSERT_TRUE(server.wait_for_text(message(idle.address(), "idle from now on")));
    namespaced_client vanishing(network.vanishing(), partitioned_network::to_vanishing);
    ASSERT_TRUE(vanishing.send("about to vanish"));
    ASSERT_TRUE(server.wait_for_text(message(vanishing.address(), "about to vanish")));

    ASSERT_TRUE(network.cut_off_vanishing());
    const auto cut = steady::now();
    const double cpu_at_cut = server.cpu_seconds();
    ASSERT_TRUE(vanishing.close());
    ASSERT_TRUE(server.wait_for_text(departure(vanishing.address()), 150s))
        << "a client cut off for 150 s is still there";
    const auto taken = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - cut);
    EXPECT_GE(taken, 50s) << "something other than keepalive ended the client";
    EXPECT_LT(server.cpu_seconds() - cpu_at_cut, 0.5) << "over " << taken.count() << " s of waiting";
    EXPECT_EQ(server.plain().find(departure(idle.address())), std::string::npos);

    ASSERT_TRUE(idle.send("still here"));
    EXPECT_TRUE(server.wait_for_text(message(idle.address(), "still here")));
    namespaced_client next(network.idle(), partitioned_network::to_idle);
    ASSERT_TRUE(next.send("a new client"));
    EXPECT_TRUE(server.wait_for_text(message(next.address(), "a new client")));
    expect_ends_by_signal_within(server, SIGTERM, 5s);
    EXPECT_EQ(server.errors(), "");
}

}  // namespace
