// nginx with the tree's deployment configuration, set to loopback for tests and benchmarks.
#include "testkit/balancer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace varo::testkit {

namespace {

// Runs nginx as a child process on a free loopback port, with a site file rewritten line by line
// from the deployment's own. The constructor does the work: it picks a port, writes the rewritten
// site and a small nginx.conf into the object's folder, starts nginx and waits for the port to
// answer. port_ is set only once that has happened. What goes wrong before nginx starts is written
// to logs/error.log, where nginx logs too, so output() gives the reason in either case.
std::string trimmed(const std::string& line) {
  auto a = line.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : line.substr(a);
}

bool listens(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is the proof that something accepts on the port; the connection is dropped
  // at once, with nothing sent.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// With a certificate the result serves and proxies over TLS, and config.key must be set too;
// without one every TLS directive is left out and both sides speak plain HTTP. The counters go up
// in both forms, so the check at the end is equally strict for either.
varo::Result<std::string> Balancer::loopback_config(const Config& config, std::uint16_t port) {
  const bool tls = config.cert.has_value();
  std::string tree = read_file(config.site);
  if (tree.empty()) return varo::fail(config.site.string() + " could not be read");
  std::istringstream in(tree);
  std::ostringstream out;
  std::string line;
  // Each of these is in the tree's file once; the test's form replaces it.
  int listen = 0, servers = 0, pass = 0, trusted = 0, cert = 0, key = 0, name = 0;
  bool in_upstream = false;
  std::string server_name;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    const std::string indent = line.substr(0, line.size() - t.size());
    if (t.rfind("upstream varopane_signal {", 0) == 0) in_upstream = true;
    if (in_upstream && t == "}") in_upstream = false;
    if (t.rfind("#", 0) == 0) continue;
    if (t == "listen 443 ssl;") {
      ++listen;
      out << indent << "listen 127.0.0.1:" << port << (tls ? " ssl;" : ";") << "\n";
    } else if (t == "listen [::]:443 ssl;") {
      continue;
    } else if (in_upstream && t.rfind("server ", 0) == 0) {
      // The instances take the place of the tree's, with its options.
      if (servers++ > 0) continue;
      // The search starts at 7, just past "server ", so it finds the space after the address:
      // "server a:1 max_fails=0;" gives " max_fails=0;", which is then put behind each instance's
      // address.
      const std::string options = t.substr(t.find(' ', 7));
      for (auto p : config.instances) out << indent << "server 127.0.0.1:" << p << options << "\n";
    } else if (t == "proxy_pass https://varopane_signal;") {
      ++pass;
      out << indent << "proxy_pass " << (tls ? "https" : "http") << "://varopane_signal;\n";
      out << indent << "proxy_bind " << kBalancerAddress << ";\n";
    } else if (t.rfind("ssl_certificate ", 0) == 0) {
      ++cert;
      if (tls) out << indent << "ssl_certificate " << config.cert->string() << ";\n";
    } else if (t.rfind("ssl_certificate_key ", 0) == 0) {
      ++key;
      if (tls) out << indent << "ssl_certificate_key " << config.key->string() << ";\n";
    } else if (t.rfind("server_name ", 0) == 0) {
      // 12 is the length of "server_name ", so "server_name a.example;" gives "a.example". The
      // proxy_ssl_name branch compares against this, so server_name has to come earlier in the
      // file.
      server_name = t.substr(12, t.find(';') - 12);
      out << line << "\n";
    } else if (t.rfind("proxy_ssl_name ", 0) == 0) {
      // The service's public name becomes the one the test authority's certificates are made
      // out to; anything else stays as the tree has it.
      ++name;
      if (tls) out << indent << (t == "proxy_ssl_name " + server_name + ";" ? "proxy_ssl_name localhost;" : t) << "\n";
    } else if (t.rfind("proxy_ssl_trusted_certificate ", 0) == 0) {
      ++trusted;
      if (tls && config.ca) out << indent << "proxy_ssl_trusted_certificate " << config.ca->string() << ";\n";
    } else if (!tls && (t.rfind("ssl_", 0) == 0 || t.rfind("proxy_ssl_", 0) == 0)) {
      continue;
    } else {
      out << line << "\n";
    }
  }
  // A changed deployment file fails here instead of giving a configuration that is only partly
  // turned to loopback. The upstream may list several servers; the other counted lines must appear
  // exactly once.
  if (listen != 1 || servers == 0 || pass != 1 || trusted != 1 || cert != 1 || key != 1 || name != 1)
    return varo::fail("the deployment configuration no longer has the lines the loopback form replaces");
  return out.str();
}

std::string Balancer::program() {
  // The fixed path is tried because /usr/sbin is often not in an ordinary user's PATH. An empty
  // result means that there is no nginx.
  if (have_program("nginx")) return "nginx";
  return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : std::string();
}

Balancer::Balancer(Config config) : tls_(config.cert.has_value()) {
  const auto dir = dir_.path();
  const std::string nginx = program();
  if (nginx.empty()) {
    std::filesystem::create_directories(dir / "logs");
    std::ofstream(dir / "logs" / "error.log") << "nginx is not installed (scripts/install-deps)\n";
    return;
  }
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_directories(dir / "temp");
  // A port taken between its pick and nginx's bind is picked again.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const auto port = static_cast<std::uint16_t>(free_tcp_port());
    auto site = loopback_config(config, port);
    if (!site) {
      std::ofstream(dir / "logs" / "error.log", std::ios::app) << site.error().text() << "\n";
      return;
    }
    std::ofstream(dir / "varopane-signal.conf") << *site;
    const std::string d = dir.string();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before nginx reads it. "daemon off" keeps the master process as the direct child, which
    // pid() and stop() rely on.
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes " << config.workers << ";\n"
        << "pid " << d << "/nginx.pid;\nerror_log " << d << "/logs/error.log info;\n"
        << "events { worker_connections 16384; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/temp/body;\n  proxy_temp_path " << d << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/temp/scgi;\n"
        << "  include " << d << "/varopane-signal.conf;\n}\n";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{nginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/logs/error.log"},
        dir / "logs" / "nginx.out");
    wait_until([&] { return listens(port) || !child_->running(); }, std::chrono::seconds(30));
    // A child that has ended, or whose port does not answer, is dropped; port_ is still 0 then, so
    // the loop tries again with a new port.
    if (child_->running() && listens(port)) port_ = port;
    else child_.reset();
  }
}

Balancer::~Balancer() { stop(); }

int Balancer::pid() const { return child_ ? child_->pid() : -1; }

std::string Balancer::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Gives -1 when there is no child. Dropping child_ makes a second call, such as the destructor's,
// do nothing.
int Balancer::stop() {
  if (!child_) return -1;
  int status = child_->stop();
  child_.reset();
  return status;
}

std::string Balancer::config() const { return read_file(dir_ / "varopane-signal.conf"); }

std::string Balancer::output() const {
  return read_file(dir_.path() / "logs" / "nginx.out") + read_file(dir_.path() / "logs" / "error.log");
}

}  // namespace varo::testkit
