#pragma once
// A private ZooKeeper server (Debian's package, the same program the peer
// script runs) with a fixed port and data directory, so that a test can stop
// it and start it again in the middle of a client's session. The shared peer
// cannot do that: its start script picks new ports and a fresh directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tessaline::testing {

class LocalZkServer {
 public:
  // `sourceDir` is the repository root (for the class path script).
  LocalZkServer(std::string sourceDir, std::filesystem::path dir)
      : sourceDir_(std::move(sourceDir)), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "data");
    port_ = FreePort();
    std::ofstream(dir_ / "zoo.cfg") << "tickTime=500\n"
                                    << "minSessionTimeout=1000\n"
                                    << "maxSessionTimeout=60000\n"
                                    << "dataDir=" << (dir_ / "data").string() << "\n"
                                    << "clientPortAddress=127.0.0.1\n"
                                    << "clientPort=" << port_ << "\n"
                                    << "admin.enableServer=false\n"
                                    << "4lw.commands.whitelist=srvr\n";
  }
  ~LocalZkServer() { Stop(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits (up to `limit`) until it serves sessions.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::string script = "source '" + sourceDir_ +
                         "/tests/peers/zookeeper/classpath.sh' && exec java -Xms32m -Xmx128m "
                         "-Dlog4j.configuration=file:'" +
                         sourceDir_ +
                         "/tests/peers/zookeeper/log4j-server.properties' -cp "
                         "\"$(zk_classpath)\" org.apache.zookeeper.server.ZooKeeperServerMain '" +
                         (dir_ / "zoo.cfg").string() + "'";
    std::string log = (dir_ / "server.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)out;
      (void)err;
      ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Serving()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Kills the server at once, as a crash would.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // "srvr" reports the mode only once the server serves requests; "ruok"
  // already answers while the database is still loading.
  bool Serving() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, "srvr", 4, MSG_NOSIGNAL) == 4) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.find("Mode: standalone") != std::string::npos;
  }

  std::string sourceDir_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tessaline::testing
