// varopane-scm: this machine's simulated service manager. `serve` keeps the services' records
// (root's alone, in its folder), runs their programs, reports their four states, restarts one
// that failed by its failure actions and starts the automatic ones when it starts; `query`,
// `start` and `stop` ask a running manager for one service.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "platform/scm/manager.h"

namespace {

int usage() {
  std::fputs("usage: varopane-scm serve [--state DIR] [--socket PATH]\n"
             "       varopane-scm query|start|stop NAME\n", stderr);
  return 2;
}

int ask(const std::string& word, const std::string& name) {
  namespace scm = varoplatform::scm;
  scm::Answer a = word == "start" ? scm::start(name)
                  : word == "stop" ? scm::control(name, scm::kStop)
                                   : scm::query_status(name);
  if (!a.ok()) {
    std::fprintf(stderr, "Error: %s\n", a.error().text().c_str());
    return 1;
  }
  std::printf("%s %s pid %u\n", name.c_str(), scm::state_word(a.state), a.pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "serve") {
    varopane::scm::ManagerOptions options;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--state") options.folder = args[i + 1];
      else if (args[i] == "--socket") options.socket = args[i + 1];
      else return usage();
    }
    return varopane::scm::serve(options);
  }
  if ((args[0] == "query" || args[0] == "start" || args[0] == "stop") && args.size() == 2) return ask(args[0], args[1]);
  return usage();
}
