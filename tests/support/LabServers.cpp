#include "tests/support/LabServers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrova::testing {
namespace {

bool ready(int fd) {
    pollfd one{fd, POLLIN, 0};
    return ::poll(&one, 1, static_cast<int>(std::chrono::milliseconds(labGuard).count())) == 1;
}

void blocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const timeval guard{static_cast<time_t>(labGuard.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
}

std::uint16_t bindTo(int fd, const char* host) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const LabEndpoint where = labEndpoint(host, 0);
    if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0)
        throw std::system_error(errno, std::system_category(), "bind");
    LabEndpoint bound;
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    ::getsockname(fd, bound.data(), &length);
    bound.resize(length);
    return bound.port();
}

int familyOf(const char* host) {
    return labEndpoint(host, 0).address().is_v4() ? AF_INET : AF_INET6;
}

}  // namespace

LabEndpoint labEndpoint(const char* host, std::uint16_t port) {
    return LabEndpoint(boost::asio::ip::make_address(host), port);
}

UniqueFd clientSocket(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::system_error(errno, std::system_category(), "socket");
    blocking(fd.get());
    return fd;
}

bool connectTo(int fd, const LabEndpoint& target) {
    return ::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0;
}

std::string readAll(int fd, int* error) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (error != nullptr)
            *error = n == 0 ? 0 : errno;
        return text;
    }
}

EchoServer::EchoServer(const NetworkLab& lab, const char* host) {
    listener_ = lab.destinationSocket(familyOf(host), SOCK_STREAM);
    port_ = bindTo(listener_.get(), host);
    if (::listen(listener_.get(), 64) != 0)
        throw std::system_error(errno, std::system_category(), "listen");
    thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
}

void EchoServer::serve() {
    while (!stopping_) {
        if (!ready(listener_.get()) || stopping_)
            return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            continue;
        ++accepted_;
        blocking(connection.get());
        std::string request;
        char buffer[4096];
        ssize_t n;
        while (request.find('\n') == std::string::npos &&
               (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0) {
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = "echo:" + request;
        ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(connection.get(), SHUT_WR);
    }
}

DatagramEcho::DatagramEcho(const NetworkLab& lab, const char* host) {
    socket_ = lab.destinationSocket(familyOf(host), SOCK_DGRAM);
    port_ = bindTo(socket_.get(), host);
    thread_ = std::thread([this] {
        while (!stopping_) {
            if (!ready(socket_.get()) || stopping_)
                return;
            char buffer[2048];
            LabEndpoint from;
            socklen_t length = static_cast<socklen_t>(from.capacity());
            const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                         from.data(), &length);
            if (n < 0)
                continue;
            const std::string answer = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
            ::sendto(socket_.get(), answer.data(), answer.size(), 0, from.data(), length);
        }
    });
}

DatagramEcho::~DatagramEcho() {
    stopping_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
}

}  // namespace kestrova::testing
