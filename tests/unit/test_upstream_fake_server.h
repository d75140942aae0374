// A scripted DNS server on a loopback port for the engine tests: it answers
// UDP and TCP queries with an A record, NXDOMAIN, an empty reply or a
// truncated one, or stays silent, and counts what it received.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

enum class fake_mode {
    silent,        // never answers (TCP connections are accepted and held)
    answer,        // one A record, AA set
    nxdomain,      // NXDOMAIN without AA
    empty,         // NOERROR, nothing in any section, AA clear
    truncate_udp,  // TC and no records over UDP; a full answer over TCP
    silent_tcp,    // answers over UDP only; TCP connections are held
};

// One thread serves both sockets from construction to destruction. The sockets are opened in the
// constructor, so port() is valid as soon as the object exists.
class fake_server {
public:
    explicit fake_server(fake_mode mode, const char *address = "192.0.2.10") : mode_(mode)
    {
        inet_pton(AF_INET, address, &answer_);
        // The port the kernel picks for UDP may be taken for TCP, so the pair is tried again with
        // another one. tcp_ stays at -1 until both sockets are ready.
        for (int tries = 0; tries < 50 && tcp_ < 0; ++tries)
            open_sockets();
        EXPECT_GE(tcp_, 0) << "no loopback port for the fake server";
        thread_ = std::thread([this] { run(); });
    }
    ~fake_server()
    {
        stop_ = true;
        // The thread uses the sockets and held_ without a lock, so they may be closed only after
        // it has ended.
        thread_.join();
        for (int fd : held_)
            close(fd);
        close(udp_);
        close(tcp_);
    }
    // A copy would close the same descriptors twice, and the thread is tied to this one object.
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;

    in_addr addr() const { return in_addr{htonl(INADDR_LOOPBACK)}; }
    int port() const { return port_; }
    int udp_queries() const { return udp_count_; }
    int tcp_queries() const { return tcp_count_; }

private:
    void open_sockets()
    {
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Port 0 lets the kernel choose. getsockname writes the chosen port back into sa, so the
        // TCP bind below asks for the same number.
        if (bind(udp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            close(udp_);
            return;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
            close(fd);
            close(udp_);
            return;
        }
        // Set only when everything has worked, because the constructor takes a tcp_ of 0 or more
        // as success.
        tcp_ = fd;
        port_ = ntohs(sa.sin_port);
    }

    // The reply to query for the transport in use.
    std::string reply_to(const unsigned char *q, size_t len, bool tcp) const
    {
        // Steps over the labels of the name after the header. For a.bc. it goes from 12 to 14 to
        // 17, where the zero byte is; adding 5 for that byte, the type and the class gives 22, the
        // end of the question.
        size_t end = 12;
        while (end < len && q[end] != 0)
            end += 1 + q[end];
        end += 5;
        // A short packet or a question that is cut off gives an empty string, before anything is
        // copied.
        if (len < 12 || end > len)
            return {};
        // Copies the header and the question only, so the id matches the query and additional
        // records are left out. The three record counts are cleared below to agree with that.
        std::string r(reinterpret_cast<const char *>(q), end);
        r[2] = char(0x80 | (q[2] & 0x01)); // QR, RD as asked
        r[3] = char(0x80);                 // RA
        r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
        bool full = mode_ == fake_mode::answer || mode_ == fake_mode::silent_tcp ||
                    (mode_ == fake_mode::truncate_udp && tcp);
        if (mode_ == fake_mode::nxdomain)
            r[3] = char(r[3] | 3);
        if (mode_ == fake_mode::truncate_udp && !tcp)
            r[2] = char(r[2] | 0x02);
        if (full) {
            r[2] = char(r[2] | 0x04); // AA
            r[7] = 1;
            const char rr[] = {char(0xc0), 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};
            r.append(rr, sizeof rr);
            // inet_pton has already stored the address in network byte order, so its bytes go in
            // as they are.
            r.append(reinterpret_cast<const char *>(&answer_), 4);
        }
        return r;
    }

    void serve_udp()
    {
        unsigned char buf[4096];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n <= 0)
            return;
        // Counted before the mode is looked at, so a silent server still reports what it received.
        ++udp_count_;
        if (mode_ == fake_mode::silent)
            return;
        std::string r = reply_to(buf, size_t(n), false);
        sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
    }

    void serve_tcp()
    {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0)
            return;
        ++tcp_count_;
        if (mode_ == fake_mode::silent || mode_ == fake_mode::silent_tcp) {
            // Kept open, since closing it would show the client an end of stream at once and not a
            // server that stays silent. The destructor closes it.
            held_.push_back(c);
            return;
        }
        // Limits each read to 2 seconds, because a client that sends nothing would otherwise hold
        // up the one thread and the destructor's join.
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char buf[4096];
        size_t got = 0;
        // Reads until the two length bytes and the message they announce are there: a prefix of 0
        // and 29 means 31 bytes. With the buffer full, read is asked for 0 bytes, returns 0 and
        // ends the loop.
        while (got < 2 || got < size_t(2 + (buf[0] << 8 | buf[1]))) {
            ssize_t n = read(c, buf + got, sizeof buf - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (got > 2) {
            std::string r = reply_to(buf + 2, got - 2, true);
            // DNS over TCP puts the length in front, high byte first: 300 becomes 1 and 44.
            std::string framed{char(r.size() >> 8), char(r.size() & 0xff)};
            framed += r;
            ssize_t w = write(c, framed.data(), framed.size());
            (void)w;
        }
        close(c);
    }

    void run()
    {
        while (!stop_) {
            pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            // The wait ends after 20 ms even without traffic, so stop_ is noticed soon.
            if (poll(fds, 2, 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                serve_udp();
            if (fds[1].revents & POLLIN)
                serve_tcp();
        }
    }

    fake_mode mode_;
    in_addr answer_{};
    int udp_ = -1, tcp_ = -1, port_ = 0;
    std::vector<int> held_;
    // Written by the server thread and read by the test while it runs, hence atomic.
    std::atomic<int> udp_count_{0}, tcp_count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
