// What hostile deletion bodies cost the service: N bodies of 32 MiB sent at
// once, with a valid agent token, to "/api/v1/objects/delete_chunk", each
// kind in turn, against the service's own listener, routes and handlers in a
// child process (bound to no cloud layer: every body here fails before the
// layer is called). For each kind it prints the answers' statuses, the wall
// time, the child's resident size before and its peak during the round
// (VmHWM, reset through /proc/<pid>/clear_refs) and the difference; each kind
// has a child of its own, so that no round starts on what an earlier one
// left in the heap. The baseline is the same number of bodies of 32 MiB of
// white space.
//
//   delete_body_bench [N]       (default: 4)
//
// Kinds: "[" repeated (lists nested 32 Mi deep, never closed); a list of
// about 11 million empty objects; "{" and 32 MiB of line feeds before an
// invalid character; one text of 32 MiB under an unknown key.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/proc_memory.h"
#include "src/rest/http_rest.h"
#include "src/security/master_key.h"
#include "tests/unit/rest/token_maker.h"

namespace {

using namespace tessaline;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKey = "a master key of thirty-two bytes";
constexpr std::size_t kBodyBytes = 32 << 20;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "delete_body_bench: %s\n", text.c_str());
  std::exit(1);
}

// The child: the service's routes on a free loopback port, written to `out`;
// serves until `in` is closed.
[[noreturn]] void Serve(int out, int in) {
  bench::LogAt("panic");
  security::SetMasterKey(kKey);
  auto service = rest::NewHTTPRest(nullptr);
  service->serverOptions.address = "127.0.0.1";
  service->serverOptions.port = "0";
  std::thread serving([&] { (void)service->Do(); });
  const std::uint16_t port = service->WaitForListener();
  if (write(out, &port, sizeof port) != sizeof port) std::_Exit(1);
  char c;
  while (read(in, &c, 1) > 0) {
  }
  std::_Exit(0);
}

// Sends one request and returns the answer's status (0: no answer).
int Post(std::uint16_t port, const std::string& head, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  auto sendAll = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  (void)(sendAll(head) && sendAll(body));
  std::string answer;
  char piece[4096];
  for (;;) {
    const ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.append(piece, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos) break;
  }
  close(fd);
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

struct Kind {
  const char* name;
  std::string body;
};

std::vector<Kind> Kinds() {
  std::vector<Kind> kinds;
  kinds.push_back({"white space (baseline)", std::string(kBodyBytes, ' ')});
  kinds.push_back({"nested lists", std::string(kBodyBytes, '[')});
  std::string empty = R"({"runid":1,"chunkids":[{})";
  while (empty.size() + 5 <= kBodyBytes) empty += ",{}";
  kinds.push_back({"11 million empty objects", empty + "]}"});
  kinds.push_back({"line feeds, then x", "{" + std::string(kBodyBytes - 2, '\n') + "x"});
  kinds.push_back({"a 32 MiB text", R"({"x":")" + std::string(kBodyBytes - 8, 'a') + "\"}"});
  return kinds;
}

// A child serving the routes: its process id and port; it ends when `stop`
// is closed.
struct Child {
  pid_t pid = 0;
  std::uint16_t port = 0;
  int stop = -1;
};

Child StartChild() {
  int portPipe[2];
  int stopPipe[2];
  if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) Die("pipe");
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(stopPipe[1]);
    Serve(portPipe[1], stopPipe[0]);
  }
  close(stopPipe[0]);
  close(portPipe[1]);
  if (read(portPipe[0], &child.port, sizeof child.port) != sizeof child.port || child.port == 0) {
    Die("no port");
  }
  close(portPipe[0]);
  child.stop = stopPipe[1];
  return child;
}

void StopChild(const Child& child) {
  close(child.stop);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = bench::SizesFromArgs(argc, argv, {4}).front();
  const std::string token =
      rest::testing::HmacToken({{"type", "sauth"}, {"sub", "agent-1"}, {"roles", "server"}}, kKey);
  std::printf("%ld bodies of %zu bytes at once on /api/v1/objects/delete_chunk\n", n, kBodyBytes);
  std::printf("%-26s %-10s %8s %10s %10s %10s\n", "body", "statuses", "time s", "rss MiB",
              "peak MiB", "delta MiB");
  for (const Kind& kind : Kinds()) {
    const std::string head = fmt::format(
        "POST /api/v1/objects/delete_chunk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        token, kind.body.size());
    const Child server = StartChild();
    const pid_t child = server.pid;
    const std::uint16_t port = server.port;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = bench::StatusKiB(child, "VmRSS");
    if (!bench::ResetPeak(child)) Die("cannot reset the peak resident size");
    std::vector<int> statuses(static_cast<std::size_t>(n));
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
      senders.emplace_back([&, i] { statuses[i] = Post(port, head, kind.body); });
    }
    for (std::thread& t : senders) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = bench::StatusKiB(child, "VmHWM");
    std::string answered;
    for (int s : statuses) answered += (answered.empty() ? "" : ",") + std::to_string(s);
    std::printf("%-26s %-10s %8.2f %10.1f %10.1f %10.1f\n", kind.name, answered.c_str(), seconds,
                before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
    std::fflush(stdout);
    StopChild(server);
  }
  return 0;
}
