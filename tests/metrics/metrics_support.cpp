// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// Runs a real exporter for the tests and reads samples out of metrics text. The constructor picks
// a free loopback port, starts the child on it and polls over plain HTTP until a 200 comes back;
// scrape() then uses the same port and returns the body. sample_value() works on any such text,
// scraped or written to a file, and reports a duplicate match as a test failure.
constexpr const char *EXPORTER = "/usr/bin/prometheus-node-exporter";

class Socket {
public:
    // CLOEXEC keeps the descriptor out of programs the tests start.
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
    }
    ~Socket() { close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that was free a moment ago: the kernel's choice for port 0.
int free_port()
{
    // The socket is bound but does not listen, and it closes on return, which leaves the port for
    // the exporter to bind.
    Socket s;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(address.sin_port);
}

// The whole answer to one HTTP/1.0 request, "" when nobody listens.
std::string http_get(int port, const std::string &path)
{
    Socket s;
    const timeval timeout{10, 0};
    // The limit holds for each recv, so a silent peer ends the read instead of hanging the test.
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = loopback(port);
    if (connect(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return "";
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
    // end the test program.
    if (send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return "";
    std::string answer;
    char chunk[65536];
    for (;;) {
        const ssize_t got = recv(s.get(), chunk, sizeof chunk, 0);
        // In HTTP/1.0 the server's close marks the end of the answer. An error or a timeout ends
        // it too, with what has arrived so far.
        if (got <= 0)
            return answer;
        answer.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

std::string NodeExporter::missing()
{
    if (access(EXPORTER, X_OK) != 0)
        return "prometheus-node-exporter is not installed";
    return "";
}

NodeExporter::NodeExporter(const std::string &textfile_dir)
{
    // Another process may take the port between the probe and the start:
    // then the exporter exits at once and the next port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        child_ = std::make_unique<rig::Child>(std::vector<std::string>{
            EXPORTER, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--collector.disable-defaults", "--collector.textfile",
            "--collector.textfile.directory=" + textfile_dir});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (http_get(port_, "/").find(" 200 ") != std::string::npos)
                return;
            int status = 0;
            // Also serves as the pause of 0.05 s between two polls.
            if (child_->wait_exit(0.05, &status, nullptr))
                break;
        }
        int status = 0;
        if (!child_->wait_exit(0, &status, nullptr))
            break;  // running but not answering: no other port helps
    }
    // Read before the reset, which destroys the child that holds the text.
    const std::string log = child_->stderr_text();
    child_.reset();
    throw std::runtime_error("node_exporter did not start:\n" + log);
}

NodeExporter::~NodeExporter() = default;

std::string NodeExporter::scrape()
{
    const std::string answer = http_get(port_, "/metrics");
    const size_t body = answer.find("\r\n\r\n");
    // An empty answer, as from a refused connection, fails both comparisons and throws as well.
    if (answer.compare(0, 12, "HTTP/1.0 200") != 0 && answer.compare(0, 12, "HTTP/1.1 200") != 0)
        throw std::runtime_error("node_exporter answered:\n" + answer.substr(0, body));
    return answer.substr(body + 4);
}

std::optional<std::string> sample_value(const std::string &text, const std::string &name,
                                        const std::vector<PromLabel> &labels)
{
    std::optional<std::string> found;
    for (const PromFamily &family : prom_parse(text).families)
        for (const PromSample &sample : family.samples) {
            if (sample.name != name)
                continue;
            bool all = true;
            for (const PromLabel &want : labels) {
                const std::string *have = prom_label(sample, want.name);
                // A label that is absent does not match a wanted empty value: the sample must
                // carry the label.
                all = all && have != nullptr && *have == want.value;
            }
            if (!all)
                continue;
            // Not fatal: the search goes on and the last match is returned.
            EXPECT_FALSE(found) << "two samples of " << name << " match";
            found = sample.value;
        }
    return found;
}
